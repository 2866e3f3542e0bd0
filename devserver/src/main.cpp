// vellumar-devserver: a local server for the protocols the Vellumar client speaks.
#include "devserver/src/app.hpp"
#include "devserver/src/server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>

namespace {

constexpr const char* kUsage =
    "usage: vellumar-devserver --data DIR [--port N] [--tls] [--test-control]\n"
    "\n"
    "  --data DIR       folder for the server's state (SQLite database, pack files, secret, TLS files);\n"
    "                   created when missing, kept across restarts\n"
    "  --port N         TCP port on 127.0.0.1 (default 0: any free port)\n"
    "  --tls            serve HTTPS/WSS; the CA to trust is written to DIR/tls/ca.pem\n"
    "  --test-control   serve the test control API under /_control/\n"
    "  --help           print this text\n"
    "\n"
    "The first line on standard output is \"listening on http://127.0.0.1:PORT\" (https with --tls).\n"
    "SIGTERM or SIGINT stops the server.\n";

}  // namespace

// Reads the arguments, builds the app and the server, then runs the I/O loop until a signal
// arrives. Exits with 0 after a stop or --help, 1 when an exception ends the run and 2 for bad
// arguments.
int main(int argc, char** argv) {
  std::optional<std::string> data;
  unsigned long port = 0;
  bool tls = false, test_control = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      // "80x" leaves `end` at the x and is refused; a number too large for strtoul comes back as
      // its maximum and fails the range check.
      if (*end != '\0' || port > 65535) {
        std::cerr << "vellumar-devserver: bad port " << argv[i] << '\n';
        return 2;
      }
    } else if (arg == "--tls") {
      tls = true;
    } else if (arg == "--test-control") {
      test_control = true;
    } else {
      // Also reached by --data or --port as the last argument, since their branches need a value
      // to follow.
      std::cerr << "vellumar-devserver: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (!data) {
    std::cerr << "vellumar-devserver: --data DIR is required\n" << kUsage;
    return 2;
  }
  try {
    std::filesystem::create_directories(*data);
    // Replaces the mode on each start, so a folder that already existed is narrowed to its owner
    // as well.
    std::filesystem::permissions(*data, std::filesystem::perms::owner_all);
    devserver::App app(*data, test_control);
    boost::asio::io_context io;
    // Declared before the server, which gets a pointer to the context, so that it is destroyed
    // after it.
    std::optional<boost::asio::ssl::context> ssl;
    if (tls) {
      ssl.emplace(boost::asio::ssl::context::tls_server);
      ssl->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                       boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                       boost::asio::ssl::context::no_tlsv1_1);
      devserver::setup_tls(*data, *ssl);
    }
    devserver::Server server(io, app, static_cast<unsigned short>(port), ssl ? &*ssl : nullptr);
    // Takes the port from the server, not from the option: with --port 0 the two differ.
    std::string origin = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port());
    app.set_origin(origin);
    // post() queues the work for the thread in io.run() and does not run it inside the caller.
    app.set_io_poster([&io](std::function<void()> work) { boost::asio::post(io, std::move(work)); });
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    // The handler runs as an ordinary callback within io.run(), so it may call code that a raw
    // signal handler could not.
    signals.async_wait([&](const boost::system::error_code&, int) {
      server.stop();
      io.stop();
    });
    server.start();
    // endl flushes, so a process reading this through a pipe sees the line at once.
    std::cout << "listening on " << origin << std::endl;
    io.run();
    // Comes after the loop has ended but while app, io and server still exist; they are destroyed
    // on leaving this block.
    devserver::join_workers();
    std::cerr << "vellumar-devserver: stopped\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vellumar-devserver: " << e.what() << '\n';
    return 1;
  }
}
