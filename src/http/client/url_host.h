#pragma once

// The host of a parsed URL, as both an origin's URL and a proxy's take it.

#include <boost/url/url_view_base.hpp>
#include <optional>
#include <string>

namespace zelkova::http::client::detail {

struct UrlHost {
  std::string host;  // as it is looked up and its certificate checked: IPv6 without brackets
  bool isAddress = false;
};

// The URL's host, an IP address or a name; nullopt for any other (an IPvFuture literal, none).
inline std::optional<UrlHost> HostOf(const boost::urls::url_view_base& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return UrlHost{url.host_address(), true};
    case boost::urls::host_type::name:
      return UrlHost{url.host_address(), false};
    default:
      return std::nullopt;
  }
}

}  // namespace zelkova::http::client::detail
