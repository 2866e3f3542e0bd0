/*
 * Joins a component onto a URL's path and turns a blocking agent request into an awaitable task. A
 * request passes from send, which stamps the time limit on it, into a closure that also holds the
 * agent, and offloaded runs that closure on a global queue. An error result becomes an exception
 * there, so the awaiting caller gets either a response or a throw.
 */
#include "VellumarKit/Account/ApiRequest.hpp"

#include <functional>

#include "Platform/Dispatch/SystemDispatcher.hpp"
#include "Platform/Net/NetException.hpp"

namespace vellumar::kit::detail {

namespace dispatch = platform::dispatch;
namespace net = platform::net;

std::string appendingPathComponent(std::string_view url, std::string_view component) {
    // The path ends where a query or fragment begins (after the authority's "//").
    auto authority = url.find("//");
    auto end = url.find_first_of("?#", authority == std::string_view::npos ? 0 : authority + 2);
    std::string_view head = url.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : url.substr(end);
    while (head.ends_with('/')) head.remove_suffix(1);
    while (component.starts_with('/')) component.remove_prefix(1);
    std::string out(head);
    out += '/';
    out += component;
    out += tail;
    return out;
}

namespace {

using Work = std::function<net::NetResult<net::Response>()>;

dispatch::Task<net::Response> offloaded(Work work) {
    auto queue = dispatch::SystemDispatcher::shared().global(dispatch::QoS::userInitiated);
    net::NetResult<net::Response> result = co_await dispatch::offload(std::move(queue), std::move(work));
    if (!result) throw net::NetException(result.error());
    co_return std::move(result).value();
}

}  // namespace

// Not a coroutine itself: the request is moved into the work here, outside any coroutine frame.
dispatch::Task<net::Response> send(std::shared_ptr<net::Agent> session, net::Request request,
                                   std::chrono::nanoseconds timeLimit) {
    request.timeLimit = timeLimit;
    // The closure is mutable so that it can move the request out when it runs; it is therefore
    // good for one call.
    return offloaded([session = std::move(session), request = std::move(request)]() mutable {
        return session->request(std::move(request));
    });
}

}  // namespace vellumar::kit::detail
