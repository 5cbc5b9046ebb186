#pragma once
// Sends the shell's requests to the core one after another on a thread of their own, so that
// a slow answer (a stop can take minutes while the files are finished) never holds up the
// status display or the keys. The owner collects the answers on its own thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/core_connection.h"
#include "cli/request.h"

namespace tesk::shell {

struct Answer {
  cli::Request request;
  cli::Exchange exchange;
};

class RequestWorker {
 public:
  using Send = std::function<cli::Exchange(const cli::Request&)>;

  // Starts the thread; `send` performs one exchange (cli::send_request by default).
  explicit RequestWorker(Send send = [](const cli::Request& r) { return cli::send_request(r); });
  // Drops the requests not yet sent and waits for the one being sent: its receive timeout
  // bounds the wait, and it ends at once when the core is gone (the connection closes).
  ~RequestWorker();
  RequestWorker(const RequestWorker&) = delete;
  RequestWorker& operator=(const RequestWorker&) = delete;

  // Queues a request behind the others.
  void submit(cli::Request request);
  // Drops the requests not yet sent and queues `requests` instead; the one being sent finishes.
  void replace_queue(std::vector<cli::Request> requests);
  // A request is being sent or waits to be.
  [[nodiscard]] bool busy();
  // The answers that arrived since the last call, in order.
  [[nodiscard]] std::vector<Answer> take_answers();

 private:
  void run();

  Send send_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<cli::Request> queue_;
  std::vector<Answer> answers_;
  bool sending_ = false;
  bool closing_ = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace tesk::shell
