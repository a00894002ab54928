/*
 * Runs the helper on two threads that share one block of state. run_helper() waits on the main
 * thread for the reader thread's handles, writes the ready line, then passes input lines to
 * handle_line(), which answers touch, cancel, protect and unprotect itself and queues the other
 * JSON requests. reader_thread() opens the reader and feeds that queue to serve_request(), one
 * request at a time. Both threads write through one HelperOutput, so lines stay whole, but replies
 * can come in a different order from the requests. CancelFloor carries a cancel from the main
 * thread to requests still in the queue.
 */
#include "fingerprint/helper.h"

#include <signal.h>

#include <memory>
#include <thread>

#include "core/crypto.h"
#include "core/fatal.h"
#include "core/files.h"
#include "fingerprint/line_reader.h"
#include "fingerprint/protocol.h"

namespace larko::fingerprint {

HelperOutput::HelperOutput(int fd)
    : writer_([fd](std::string_view bytes) { (void)write_all(fd, bytes); }) {}

void HelperOutput::write(const Json& line) {
  std::string text = to_compact_json(line);
  text.push_back('\n');
  std::lock_guard lock(lock_);
  // Tested under the lock, so a line that was waiting for its turn when the output closed is
  // dropped.
  if (!closed_.load()) writer_(text);
}

// Without the lock: a write blocked on a peer that stopped reading must not
// keep the helper from ending.
void HelperOutput::close() { closed_.store(true); }

void CancelFloor::raise(std::uint64_t order) {
  std::uint64_t current = floor_.load();
  // A failed exchange reloads current, so the test runs again against the newer floor. With the
  // floor at 10, raise(4) stores nothing.
  while (order > current && !floor_.compare_exchange_weak(current, order)) {
  }
}

bool handle_line(std::string_view line, MainThread& main) {
  auto request = parse_request(strip_line_end(line));
  if (!request) return true;  // not JSON: no reply
  const std::string op = request_op(*request).value_or("");
  if (op == "touch") {
    Json id = request_id(*request);
    if (!main.handles.toucher) {
      main.output.write(
          failure_reply(id, ReaderError::failed("only the mock reader takes touches")));
    } else {
      main.handles.toucher(request_finger(*request));
      main.output.write(success_reply(id, Json::object()));
    }
    return true;
  }
  if (op == "cancel") {
    // The floor goes up before the running capture is cancelled. The other way round, the reader
    // thread could take the next queued request and start it while the floor was still low.
    main.floor.raise(cancel_order(*request));
    if (main.handles.canceller) main.handles.canceller();
    main.output.write(success_reply(request_id(*request), Json::object()));
    return true;
  }
  if (op == "protect" || op == "unprotect") {
    // There is no protection store: valid data is still refused.
    const char* why = base64url_member(*request, "data") ? "unsupported" : "data missing";
    main.output.write(failure_reply(request_id(*request), ReaderError::failed(why)));
    return true;
  }
  // send() fails once the reader thread has closed its end, and that false ends the loop in
  // run_helper().
  return main.requests.send(std::move(*request));
}

void serve_request(Reader& reader, const Json& request, const CancelFloor& floor,
                   HelperOutput& output) {
  const Json id = request_id(request);
  // Strictly below: with the floor at 10, order 9 is refused and order 10 runs. The floor starts
  // at 0, so nothing is refused before a cancel raises it.
  if (cancel_order(request) < floor.get()) {
    output.write(failure_reply(id, ReaderError::cancelled()));
    return;
  }
  const std::string op = request_op(request).value_or("");
  if (op == "status") {
    output.write(success_reply(id, status_object(reader.status())));
  } else if (op == "enroll") {
    auto progress = [&](const EnrollProgress& step) { output.write(progress_line(id, step)); };
    auto bytes = reader.enroll(progress, request_timeout(request, kEnrollTimeout));
    if (bytes) {
      output.write(success_reply(id, Json{{"template", base64url_encode(*bytes)}}));
    } else {
      output.write(failure_reply(id, bytes.error()));
    }
  } else if (op == "identify") {
    const std::vector<GalleryEntry> gallery = request_gallery(request);
    auto match = reader.identify(gallery, request_timeout(request, kIdentifyTimeout));
    if (match) {
      output.write(success_reply(id, Json{{"id", *match ? Json(**match) : Json(nullptr)}}));
    } else {
      output.write(failure_reply(id, match.error()));
    }
  } else if (op == "delete") {
    auto bytes = base64url_member(request, "template");
    if (!bytes) {
      output.write(failure_reply(id, ReaderError::failed("template missing")));
      return;
    }
    auto deleted = reader.delete_template(*bytes);
    output.write(deleted ? success_reply(id, Json::object()) : failure_reply(id, deleted.error()));
  } else {
    output.write(failure_reply(id, unknown_op(op)));
  }
}

namespace {

/// What both threads share; the detached reader thread keeps it alive after
/// run_helper has returned.
struct Shared {
  explicit Shared(int output_fd) : output(output_fd) {}
  HelperOutput output;
  CancelFloor floor;
  Channel<Json> requests;
  Channel<ReaderHandles> handles;  // used once
};

void reader_thread(std::shared_ptr<Shared> shared, ReaderOpener opener, std::string reader_name,
                   std::string device_name) {
  bool gave_handles = false;
  try {
    std::unique_ptr<Reader> reader = opener(reader_name, device_name);
    if (reader) {
      gave_handles = shared->handles.send(reader->handles());
      while (auto request = shared->requests.receive()) {
        serve_request(*reader, *request, shared->floor, shared->output);
      }
    }
  } catch (...) {
    // A backend that throws ends this thread like any other failure of it:
    // the main thread notices below.
  }
  // Wakes run_helper() from its wait with nothing, which it treats as fatal. Without this it would
  // wait for ever.
  if (!gave_handles) shared->handles.close_sender();
  // Later sends now fail, and requests still queued are discarded without a reply.
  shared->requests.close_receiver();
}

}  // namespace

void run_helper(const ReaderOpener& opener, std::string reader, std::string device,
                HelperStreams streams) {
  // A peer that stops reading must not end the helper: write errors are
  // dropped instead.
  ::signal(SIGPIPE, SIG_IGN);

  auto shared = std::make_shared<Shared>(streams.output);
  // The thread gets its own opener and strings and a share in the common state, because it can
  // outlive this call.
  std::thread(reader_thread, shared, opener, std::move(reader), std::move(device)).detach();

  std::optional<ReaderHandles> handles = shared->handles.receive();
  if (!handles) fatal("reader thread");
  shared->output.write(ready_line());

  MainThread main{shared->output, shared->floor, *handles, shared->requests};
  LineReader lines(streams.input);
  while (auto line = lines.next()) {
    if (!handle_line(*line, main)) break;
  }
  // The exchange is over: nothing queued or running is answered any more.
  shared->requests.close_sender();
  shared->output.close();
}

}  // namespace larko::fingerprint
