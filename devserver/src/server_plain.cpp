/*
 * Spawns the plain HTTP session; the executor is taken first because the stream is then moved
 * away.
 */
#include "devserver/src/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace devserver {

void spawn_plain(boost::beast::tcp_stream stream, App& app) {
  auto executor = stream.get_executor();
  boost::asio::co_spawn(executor, session::serve(std::move(stream), app), boost::asio::detached);
}

}  // namespace devserver
