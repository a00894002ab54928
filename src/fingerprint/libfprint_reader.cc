#include "fingerprint/libfprint_reader.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "core/glib_ptr.h"
#include "fingerprint/libfprint_api.h"
#include "fingerprint/native_rules.h"
#include "fingerprint/print_check.h"

namespace larko::fingerprint {
namespace {

using namespace std::chrono_literals;

/// How long opening, closing or deleting may take before it is given up;
/// none of them waits for a finger.
constexpr std::chrono::milliseconds kDeviceTimeout = 10s;
constexpr std::chrono::milliseconds kCloseTimeout = 2s;
/// Events taken in before a request, at most, so that a source which is
/// always ready cannot hold the request up.
constexpr int kMaxWaitingEvents = 256;

// libgusb's GUsbDeviceError codes, which libfprint passes on for USB
// devices. Three numbers do not need its header.
constexpr gint kUsbNoDevice = 4;
constexpr gint kUsbPermissionDenied = 9;
constexpr gint kUsbBusy = 10;

using ErrorPtr = GUniquePtr<GError>;

bool in_usb_domain(const GError* error) {
  const GQuark usb = g_quark_try_string("g-usb-device-error-quark");
  return usb != 0 && error->domain == usb;
}

/// Takes over a reference that libfprint hands out. Prints start floating
/// (they are initially unowned): the floating reference becomes ours.
template <class T>
GRefPtr<T> adopt_object(T* object) {
  if (object && g_object_is_floating(object)) g_object_ref_sink(object);
  return GRefPtr<T>::adopt(object);
}

std::string text_of(const GError* error) { return error ? error->message : "no reason given"; }

/// A source attached to a main context for as long as this lives.
class AttachedSource {
 public:
  AttachedSource() = default;
  AttachedSource(GSource* source, GSourceFunc callback, gpointer data, GMainContext* context)
      : source_(source) {
    g_source_set_callback(source, callback, data, nullptr);
    g_source_attach(source, context);
  }
  AttachedSource(const AttachedSource&) = delete;
  AttachedSource& operator=(const AttachedSource&) = delete;
  ~AttachedSource() {
    if (source_) g_source_destroy(source_.get());
  }

 private:
  GUniquePtr<GSource> source_;
};

/// The result of one asynchronous libfprint call, once its callback came.
struct Finished {
  GRefPtr<GAsyncResult> result;

  static void ready(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<Finished*>(self)->result = GRefPtr<GAsyncResult>::retain(result);
  }
};

/// Owns GLib's default main context, libfprint's, for the thread that made
/// it, so that no other thread can run it by mistake.
class ContextOwner {
 public:
  ContextOwner() : context_(g_main_context_default()), owned_(g_main_context_acquire(context_)) {}
  ~ContextOwner() {
    if (owned_) g_main_context_release(context_);
  }
  ContextOwner(const ContextOwner&) = delete;
  ContextOwner& operator=(const ContextOwner&) = delete;

  GMainContext* get() const { return context_; }
  bool owned() const { return owned_; }

  /// Runs the context until `call` has finished.
  void wait(const Finished& call) const {
    while (!call.result) g_main_context_iteration(context_, TRUE);
  }
  /// Dispatches what is ready without waiting: hot-plug events, removals.
  void take_waiting_events() const {
    for (int i = 0; i < kMaxWaitingEvents && g_main_context_iteration(context_, FALSE); ++i) {
    }
  }

 private:
  GMainContext* context_;
  bool owned_;
};

/// What the canceller shares with the reader's thread.
struct CancelSlot {
  std::mutex lock;
  GRefPtr<GCancellable> capture;  ///< the running capture's; none between captures
};

using Clock = std::chrono::steady_clock;

/// The canceller's way into one capture: a cancellable of its own, in the
/// slot from the start of the operation (before the device is even looked
/// for) to its end, so that a cancel is not lost while the capture is being
/// set up.
class PeerCancel {
 public:
  explicit PeerCancel(CancelSlot& slot)
      : slot_(slot), cancellable_(GRefPtr<GCancellable>::adopt(g_cancellable_new())) {
    std::lock_guard lock(slot_.lock);
    slot_.capture = cancellable_;
  }
  ~PeerCancel() {
    std::lock_guard lock(slot_.lock);
    slot_.capture = nullptr;
  }
  PeerCancel(const PeerCancel&) = delete;
  PeerCancel& operator=(const PeerCancel&) = delete;

  GCancellable* get() const { return cancellable_.get(); }

 private:
  CancelSlot& slot_;
  GRefPtr<GCancellable> cancellable_;
};

/// One call into libfprint, which ends early when its cancellable is
/// cancelled: at the deadline, or for a capture when the canceller cancels
/// the peer's. This operation watches the peer's from the main context, so
/// the cancel reaches libfprint on the reader's thread, never on the
/// canceller's.
class Operation {
 public:
  enum class End { kFinished, kCancelled, kDeadline };

  /// `peer`: the operation is a capture that the canceller may end.
  Operation(GMainContext* context, Clock::time_point deadline, const PeerCancel* peer = nullptr)
      : cancellable_(GRefPtr<GCancellable>::adopt(g_cancellable_new())),
        deadline_(g_timeout_source_new(milliseconds_until(deadline)), &Operation::on_deadline, this,
                  context),
        peer_watch_(peer ? AttachedSource(g_cancellable_source_new(peer->get()),
                                          G_SOURCE_FUNC(&Operation::on_peer), this, context)
                         : AttachedSource()) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  End end() const { return end_; }

 private:
  static guint milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<guint>(
        std::clamp<std::chrono::milliseconds::rep>(left, 0, std::numeric_limits<guint>::max()));
  }
  static gboolean on_deadline(gpointer self) {
    static_cast<Operation*>(self)->stop(End::kDeadline);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_peer(GCancellable*, gpointer self) {
    static_cast<Operation*>(self)->stop(End::kCancelled);
    return G_SOURCE_REMOVE;
  }
  void stop(End why) {
    if (end_ == End::kFinished) end_ = why;  // the first cause counts
    g_cancellable_cancel(cancellable_.get());
  }

  GRefPtr<GCancellable> cancellable_;  ///< handed to libfprint
  End end_ = End::kFinished;
  AttachedSource deadline_;
  AttachedSource peer_watch_;
};

/// The print a template holds; none when it holds no print libfprint can
/// read safely.
GRefPtr<FpPrint> deserialize(const LibfprintApi& fp, std::string_view bytes) {
  if (!looks_like_serialised_print(bytes)) return nullptr;
  GError* raw = nullptr;
  FpPrint* print =
      fp.fp_print_deserialize(reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &raw);
  ErrorPtr error(raw);
  return adopt_object(print);
}

std::expected<TemplateBytes, ReaderError> serialize(const LibfprintApi& fp, FpPrint* print) {
  guchar* data = nullptr;
  gsize length = 0;
  GError* raw = nullptr;
  if (!fp.fp_print_serialize(print, &data, &length, &raw)) {
    ErrorPtr error(raw);
    return std::unexpected(ReaderError::failed(
        "The fingerprint reader gave a print that can't be kept: " + text_of(error.get())));
  }
  GUniquePtr<gchar> owned(reinterpret_cast<gchar*>(data));
  return TemplateBytes(reinterpret_cast<const char*>(data), length);
}

OpenFailure open_failure_of(const LibfprintApi& fp, const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
    return OpenFailure::kPermission;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BUSY) ||
      g_error_matches(error, fp.fp_device_error_quark(), FP_DEVICE_ERROR_BUSY))
    return OpenFailure::kBusy;
  if (in_usb_domain(error)) {
    if (error->code == kUsbPermissionDenied) return OpenFailure::kPermission;
    if (error->code == kUsbBusy) return OpenFailure::kBusy;
  }
  // Drivers that talk to the device node themselves pass the system's text on.
  const std::string_view message = error->message;
  if (message.find("ermission denied") != std::string_view::npos ||
      message.find("ccess denied") != std::string_view::npos)
    return OpenFailure::kPermission;
  return OpenFailure::kOther;
}

/// What the progress callback of an enrolment reports to.
struct EnrolProgress {
  const LibfprintApi& fp;
  const ProgressSink& sink;
};

void on_enroll_progress(FpDevice* device, gint completed, FpPrint*, gpointer data, GError* error) {
  const EnrolProgress& enrol = *static_cast<const EnrolProgress*>(data);
  const ProgressSink& progress = enrol.sink;
  if (error) {
    // libfprint reports only retries here.
    progress(EnrollProgress{EnrollProgress::Retry{std::string(retry_text(error->code))}});
    return;
  }
  const gint stages = enrol.fp.fp_device_get_nr_enroll_stages(device);
  progress(EnrollProgress{EnrollProgress::Stage{
      .stage = static_cast<std::uint32_t>(std::max(completed, 0)),
      .of = static_cast<std::uint32_t>(std::max(stages, 0)),
  }});
}

}  // namespace

class LibfprintReader::Impl {
 public:
  Impl(std::string reader, std::string device, PrintStore store)
      : reader_(std::move(reader)), device_name_(std::move(device)), store_(std::move(store)) {}
  ~Impl() { drop_device(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ReaderStatus status() {
    refresh();
    if (!device_) {
      return ReaderStatus{.model = "",
                          .format = "none",
                          .error = problem_,
                          .stages = 0,
                          .present = false,
                          .per_till = false};
    }
    FpDevice* device = device_.get();
    const bool usable = problem_.empty();
    return ReaderStatus{
        .model = fp_->fp_device_get_name(device),
        .format = fp_->fp_device_get_driver(device),
        .error = usable ? std::nullopt : std::optional<std::string>(problem_),
        .stages =
            static_cast<std::uint32_t>(std::max(fp_->fp_device_get_nr_enroll_stages(device), 0)),
        .present = usable,
        // Prints that live on the sensor are of no use on another till.
        .per_till = fp_->fp_device_has_feature(device, FP_DEVICE_FEATURE_STORAGE) != FALSE,
    };
  }

  std::expected<TemplateBytes, ReaderError> enroll(const ProgressSink& progress,
                                                   std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    PeerCancel peer(*slot_);
    refresh();
    if (!problem_.empty()) return std::unexpected(ReaderError::no_reader(problem_));
    FpDevice* device = device_.get();
    Operation capture(owner_->get(), deadline, &peer);
    GRefPtr<FpPrint> wanted = adopt_object(fp_->fp_print_new(device));
    set_enrol_date(wanted.get());
    Finished call;
    EnrolProgress reports{*fp_, progress};
    fp_->fp_device_enroll(device, wanted.get(), capture.cancellable(), &on_enroll_progress,
                          &reports, nullptr, &Finished::ready, &call);
    owner_->wait(call);
    GError* raw = nullptr;
    GRefPtr<FpPrint> print =
        adopt_object(fp_->fp_device_enroll_finish(device, call.result.get(), &raw));
    ErrorPtr error(raw);
    if (!print) return std::unexpected(capture_failure(error.get(), capture));

    if (!fp_->fp_device_has_feature(device, FP_DEVICE_FEATURE_DUPLICATES_CHECK) &&
        already_enrolled(print.get())) {
      // The device kept the new print; it must not stay behind.
      if (fp_->fp_print_get_device_stored(print.get())) (void)forget_on_device(print.get());
      return std::unexpected(ReaderError::duplicate());
    }
    auto bytes = serialize(*fp_, print.get());
    if (!bytes) return bytes;
    // The store only serves the duplicate check: an enrolment the device
    // completed is not thrown away because a file could not be written.
    (void)store_.add(*bytes);
    return bytes;
  }

  std::expected<std::optional<std::string>, ReaderError> identify(
      std::span<const GalleryEntry> gallery, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    PeerCancel peer(*slot_);
    refresh();
    if (!problem_.empty()) return std::unexpected(ReaderError::no_reader(problem_));
    FpDevice* device = device_.get();
    struct Candidate {
      GRefPtr<FpPrint> print;
      const std::string* id;
    };
    std::vector<Candidate> candidates;
    for (const GalleryEntry& entry : gallery) {
      GRefPtr<FpPrint> print = deserialize(*fp_, entry.template_bytes);
      if (print && fp_->fp_print_compatible(print.get(), device))
        candidates.push_back({std::move(print), &entry.id});
    }
    // Nothing this device could match: no finger needs to be asked for.
    if (candidates.empty()) return std::optional<std::string>();

    Operation capture(owner_->get(), deadline, &peer);
    GRefPtr<FpPrint> matched;
    GRefPtr<FpPrint> scanned;
    if (fp_->fp_device_has_feature(device, FP_DEVICE_FEATURE_IDENTIFY)) {
      GUniquePtr<GPtrArray> prints(g_ptr_array_new());
      for (const Candidate& candidate : candidates)
        g_ptr_array_add(prints.get(), candidate.print.get());
      Finished call;
      fp_->fp_device_identify(device, prints.get(), capture.cancellable(), nullptr, nullptr,
                              nullptr, &Finished::ready, &call);
      owner_->wait(call);
      FpPrint* match_raw = nullptr;
      FpPrint* scanned_raw = nullptr;
      GError* raw = nullptr;
      const bool done =
          fp_->fp_device_identify_finish(device, call.result.get(), &match_raw, &scanned_raw, &raw);
      matched = adopt_object(match_raw);
      scanned = adopt_object(scanned_raw);
      ErrorPtr error(raw);
      if (!done) return std::unexpected(capture_failure(error.get(), capture));
      if (!matched) return std::optional<std::string>();
    } else if (fp_->fp_device_has_feature(device, FP_DEVICE_FEATURE_VERIFY)) {
      // One capture: verified against the first entry, and the captured
      // print compared with the rest here.
      Finished call;
      fp_->fp_device_verify(device, candidates.front().print.get(), capture.cancellable(), nullptr,
                            nullptr, nullptr, &Finished::ready, &call);
      owner_->wait(call);
      gboolean match = FALSE;
      FpPrint* scanned_raw = nullptr;
      GError* raw = nullptr;
      const bool done =
          fp_->fp_device_verify_finish(device, call.result.get(), &match, &scanned_raw, &raw);
      scanned = adopt_object(scanned_raw);
      ErrorPtr error(raw);
      if (!done) return std::unexpected(capture_failure(error.get(), capture));
      if (match) return *candidates.front().id;
    } else {
      return std::unexpected(ReaderError::failed("This fingerprint reader can't check fingers"));
    }
    for (const Candidate& candidate : candidates) {
      if (matched && candidate.print.get() == matched.get()) return *candidate.id;
    }
    // A driver that answers with its own copy of the print, or a captured
    // print to compare with the entries the device did not look at.
    FpPrint* compare = matched ? matched.get() : scanned.get();
    if (!compare) return std::optional<std::string>();
    for (const Candidate& candidate : candidates) {
      if (fp_->fp_print_equal(candidate.print.get(), compare)) return *candidate.id;
    }
    return std::optional<std::string>();
  }

  std::expected<void, ReaderError> delete_template(std::string_view template_bytes) {
    GRefPtr<FpPrint> print = load() ? deserialize(*fp_, template_bytes) : nullptr;
    if (print && fp_->fp_print_get_device_stored(print.get())) {
      refresh();
      if (!problem_.empty()) return std::unexpected(ReaderError::no_reader(problem_));
      if (fp_->fp_print_compatible(print.get(), device_.get())) {
        if (auto forgotten = forget_on_device(print.get()); !forgotten)
          return std::unexpected(forgotten.error());
      }
    }
    if (auto removed = store_.remove(template_bytes); !removed) {
      return std::unexpected(
          ReaderError::failed("The till couldn't forget the print: " + removed.error().text));
    }
    return {};
  }

  ReaderHandles handles() {
    auto canceller = [slot = slot_] {
      std::lock_guard lock(slot->lock);
      if (slot->capture) g_cancellable_cancel(slot->capture.get());
    };
    return ReaderHandles{.canceller = std::move(canceller), .toucher = {}};
  }

 private:
  /// Brings the device up to date before a request: takes in what happened
  /// since the last one, drops a device that has gone, looks for one and
  /// opens it. Afterwards `problem_` is empty when the device is open and
  /// usable, and otherwise says why not.
  void refresh() {
    // Taken at the first request rather than when the reader is made, so
    // that nothing of GLib's main loop stands before the ready line.
    if (!owner_) owner_.emplace();
    if (!owner_->owned()) {
      problem_ = "The fingerprint reader can't be used: its events are run elsewhere";
      return;
    }
    if (!load()) return;
    if (!context_) context_ = adopt_object(fp_->fp_context_new());
    owner_->take_waiting_events();
    if (device_ && removed_) {
      drop_device();
      // A fresh listing: devices that are not plugged in but made up (the
      // virtual ones) come back only through one.
      context_ = nullptr;
      context_ = adopt_object(fp_->fp_context_new());
    }
    if (!device_ && !choose()) {
      problem_ = kNoReaderConnected;
      return;
    }
    if (!open_) {
      auto opened = open();
      if (!opened) {
        problem_ = opened.error();
        return;
      }
      open_ = true;
    }
    problem_.clear();
  }

  /// Loads libfprint the first time; false (with `problem_` saying why)
  /// when it cannot be loaded.
  bool load() {
    if (fp_) return true;
    auto loaded = load_libfprint();
    if (!loaded) {
      problem_ = std::string(kNoReaderLibrary) + loaded.error();
      return false;
    }
    fp_ = *loaded;
    return true;
  }

  bool choose() {
    GPtrArray* devices = fp_->fp_context_get_devices(context_.get());  // the context's
    std::vector<DeviceListing> listed;
    for (guint i = 0; i < devices->len; ++i) {
      FpDevice* device = static_cast<FpDevice*>(g_ptr_array_index(devices, i));
      listed.push_back({fp_->fp_device_get_driver(device), fp_->fp_device_get_device_id(device)});
    }
    auto chosen = choose_device(listed, reader_, device_name_);
    if (!chosen) return false;
    device_ =
        GRefPtr<FpDevice>::retain(static_cast<FpDevice*>(g_ptr_array_index(devices, *chosen)));
    removed_ = false;
    open_ = false;
    removed_handler_ =
        g_signal_connect(device_.get(), "removed", G_CALLBACK(&Impl::on_removed), this);
    return true;
  }

  static void on_removed(FpDevice*, gpointer self) { static_cast<Impl*>(self)->removed_ = true; }

  std::expected<void, std::string> open() {
    FpDevice* device = device_.get();
    Operation operation(owner_->get(), Clock::now() + kDeviceTimeout);
    Finished call;
    fp_->fp_device_open(device, operation.cancellable(), &Finished::ready, &call);
    owner_->wait(call);
    GError* raw = nullptr;
    if (fp_->fp_device_open_finish(device, call.result.get(), &raw)) return {};
    ErrorPtr error(raw);
    if (g_error_matches(error.get(), fp_->fp_device_error_quark(), FP_DEVICE_ERROR_ALREADY_OPEN))
      return {};
    const std::string detail = operation.end() == Operation::End::kDeadline
                                   ? std::string("it does not answer")
                                   : text_of(error.get());
    return std::unexpected(
        open_failure_text(fp_->fp_device_get_name(device),
                          error ? open_failure_of(*fp_, error.get()) : OpenFailure::kOther,
                          fingerprint_service_running(), detail));
  }

  void drop_device() {
    if (!device_) return;
    g_signal_handler_disconnect(device_.get(), removed_handler_);
    if (open_ && owner_ && owner_->owned()) {
      // A removed device still has to be closed; it answers "removed" and
      // counts as closed all the same.
      Operation operation(owner_->get(), Clock::now() + kCloseTimeout);
      Finished call;
      fp_->fp_device_close(device_.get(), operation.cancellable(), &Finished::ready, &call);
      owner_->wait(call);
      GError* raw = nullptr;
      (void)fp_->fp_device_close_finish(device_.get(), call.result.get(), &raw);
      ErrorPtr error(raw);
    }
    device_ = nullptr;
    open_ = false;
    removed_ = false;
  }

  /// The error of a capture that did not complete.
  ReaderError capture_failure(const GError* error, const Operation& capture) {
    if (!error) return ReaderError::failed("The fingerprint reader gave no print");
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return capture.end() == Operation::End::kDeadline ? ReaderError::timeout()
                                                        : ReaderError::cancelled();
    }
    if (error->domain == fp_->fp_device_retry_quark())
      return ReaderError::retry(std::string(retry_text(error->code)));
    if (g_error_matches(error, fp_->fp_device_error_quark(), FP_DEVICE_ERROR_DATA_DUPLICATE))
      return ReaderError::duplicate();
    return device_failure(error);
  }

  /// The error of any other call.
  ReaderError device_failure(const GError* error) {
    if (g_error_matches(error, fp_->fp_device_error_quark(), FP_DEVICE_ERROR_REMOVED) ||
        (in_usb_domain(error) && error->code == kUsbNoDevice)) {
      removed_ = true;  // dropped at the next request
      return ReaderError::no_reader(std::string(kReaderUnplugged));
    }
    if (g_error_matches(error, fp_->fp_device_error_quark(), FP_DEVICE_ERROR_NOT_OPEN))
      open_ = false;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return ReaderError::failed("The fingerprint reader does not answer");
    return ReaderError::failed("The fingerprint reader failed: " + text_of(error));
  }

  std::expected<void, ReaderError> forget_on_device(FpPrint* print) {
    Operation operation(owner_->get(), Clock::now() + kDeviceTimeout);
    Finished call;
    fp_->fp_device_delete_print(device_.get(), print, operation.cancellable(), &Finished::ready,
                                &call);
    owner_->wait(call);
    GError* raw = nullptr;
    if (fp_->fp_device_delete_print_finish(device_.get(), call.result.get(), &raw)) return {};
    ErrorPtr error(raw);
    if (g_error_matches(error.get(), fp_->fp_device_error_quark(), FP_DEVICE_ERROR_DATA_NOT_FOUND))
      return {};
    return std::unexpected(device_failure(error.get()));
  }

  /// True when `print` equals a kept print of this device.
  bool already_enrolled(FpPrint* print) const {
    for (const TemplateBytes& bytes : store_.templates()) {
      GRefPtr<FpPrint> kept = deserialize(*fp_, bytes);
      if (kept && fp_->fp_print_compatible(kept.get(), device_.get()) &&
          fp_->fp_print_equal(kept.get(), print))
        return true;
    }
    return false;
  }

  void set_enrol_date(FpPrint* print) const {
    GUniquePtr<GDateTime> now(g_date_time_new_now_local());
    if (!now) return;
    GDate date;
    g_date_clear(&date, 1);
    g_date_set_dmy(&date, static_cast<GDateDay>(g_date_time_get_day_of_month(now.get())),
                   static_cast<GDateMonth>(g_date_time_get_month(now.get())),
                   static_cast<GDateYear>(g_date_time_get_year(now.get())));
    fp_->fp_print_set_enroll_date(print, &date);
  }

  std::optional<ContextOwner> owner_;  // first in, last out: everything below runs on it
  std::optional<LibfprintApi> fp_;     ///< once loaded
  std::string reader_;
  std::string device_name_;
  PrintStore store_;
  std::shared_ptr<CancelSlot> slot_ = std::make_shared<CancelSlot>();
  GRefPtr<FpContext> context_;
  GRefPtr<FpDevice> device_;
  gulong removed_handler_ = 0;
  bool removed_ = false;  ///< the device has gone: set on this thread by libfprint or a failure
  bool open_ = false;
  std::string problem_ = std::string(kNoReaderConnected);
};

LibfprintReader::LibfprintReader(std::string reader, std::string device, PrintStore store)
    : impl_(std::make_unique<Impl>(std::move(reader), std::move(device), std::move(store))) {}

LibfprintReader::~LibfprintReader() = default;

ReaderStatus LibfprintReader::status() { return impl_->status(); }

std::expected<TemplateBytes, ReaderError> LibfprintReader::enroll(
    const ProgressSink& progress, std::chrono::milliseconds timeout) {
  return impl_->enroll(progress, timeout);
}

std::expected<std::optional<std::string>, ReaderError> LibfprintReader::identify(
    std::span<const GalleryEntry> gallery, std::chrono::milliseconds timeout) {
  return impl_->identify(gallery, timeout);
}

std::expected<void, ReaderError> LibfprintReader::delete_template(std::string_view template_bytes) {
  return impl_->delete_template(template_bytes);
}

ReaderHandles LibfprintReader::handles() { return impl_->handles(); }

}  // namespace larko::fingerprint
