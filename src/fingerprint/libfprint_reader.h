#pragma once

#include <memory>
#include <string>

#include "fingerprint/print_store.h"
#include "fingerprint/reader.h"

namespace larko::fingerprint {

/// A real fingerprint reader, driven through libfprint 2.
///
/// The device is looked for when a request comes, never before, and looked
/// for again at each request until one is open; one that goes away is
/// dropped and looked for afresh, so a reader unplugged and plugged back in
/// is found again without a new helper. Templates are libfprint's
/// serialised prints; the format word is the driver's id.
///
/// libfprint runs on GLib's default main context. The reader owns that
/// context on the thread that made it: it must be made, used and destroyed
/// on one thread (the helper's reader thread), and no other thread may run
/// the default context. Its canceller alone may be called from anywhere.
class LibfprintReader final : public Reader {
 public:
  /// `reader` and `device` pick the device as choose_device says; `store`
  /// keeps the templates this reader enrols, so that a finger enrolled
  /// twice on this till is refused.
  LibfprintReader(std::string reader, std::string device, PrintStore store);
  ~LibfprintReader() override;
  LibfprintReader(const LibfprintReader&) = delete;
  LibfprintReader& operator=(const LibfprintReader&) = delete;

  ReaderStatus status() override;
  /// One enrolment by the device; `Duplicate` when the device finds the
  /// finger among its own prints, or, on devices that cannot tell, when the
  /// print equals one kept in the store.
  std::expected<TemplateBytes, ReaderError> enroll(const ProgressSink& progress,
                                                   std::chrono::milliseconds timeout) override;
  /// One capture against the gallery. Entries whose template is no print of
  /// this device are skipped; with none left the answer is "no match" at
  /// once. Devices that can only verify check the capture against the first
  /// entry and compare the captured print with the others.
  std::expected<std::optional<std::string>, ReaderError> identify(
      std::span<const GalleryEntry> gallery, std::chrono::milliseconds timeout) override;
  /// Forgets the template in the store and, when the print lives on the
  /// device, on the device.
  std::expected<void, ReaderError> delete_template(std::string_view template_bytes) override;
  /// A canceller that ends the capture in progress (as `Cancelled`) and does
  /// nothing between captures.
  ReaderHandles handles() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace larko::fingerprint
