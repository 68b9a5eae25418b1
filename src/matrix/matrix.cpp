#include "matrix/matrix.h"

#include <utility>

#include "log/log.h"
#include "matrix/client.h"
#include "matrix/event.h"

namespace zelkova::matrix {

namespace {

constexpr std::string_view kMessageEvent = "m.room.message";
constexpr std::string_view kReactionEvent = "m.reaction";

constexpr std::string_view kText = "m.text";
constexpr std::string_view kNotice = "m.notice";

// The fallback of an edit for clients that do not show edits: each body behind "* ".
constexpr std::string_view kEditFallback = "* ";

class writer final : public Writer {
 public:
  writer(std::shared_ptr<Client> client, WriterOptions options)
      : matrixClient(std::move(client)), options(options) {}

  // Each send hands its content to the client's SendEvent, which writes it out: no frame of its
  // own here, and the content is kept in SendEvent's.
  Awaitable<Result<std::string>> React(std::string_view roomID, std::string_view eventID,
                                       std::string_view reaction) override {
    return matrixClient->SendEvent(
        roomID, kReactionEvent, {.relType = "m.annotation", .eventID = eventID, .key = reaction});
  }

  // A plain reference, not a rich reply: no "m.in_reply_to".
  Awaitable<Result<std::string>> Reply(std::string_view roomID, std::string_view eventID,
                                       const FormattedMessage& body) override {
    return matrixClient->SendEvent(
        roomID, kMessageEvent,
        {.message = &body, .msgtype = msgtype(), .relType = "m.reference", .eventID = eventID});
  }

  Awaitable<Result<std::string>> Send(std::string_view roomID,
                                      const FormattedMessage& body) override {
    return matrixClient->SendEvent(roomID, kMessageEvent, {.message = &body, .msgtype = msgtype()});
  }

  // The new content whole in "m.new_content", and beside it the same behind "* " for clients
  // that show the edit as a message of its own.
  Awaitable<Result<std::string>> Edit(std::string_view roomID, std::string_view eventID,
                                      const FormattedMessage& body) override {
    return matrixClient->SendEvent(roomID, kMessageEvent,
                                   {.message = &body,
                                    .msgtype = msgtype(),
                                    .prefix = kEditFallback,
                                    .newContent = true,
                                    .relType = "m.replace",
                                    .eventID = eventID});
  }

  Awaitable<Result<std::string>> ResolveRoom(std::string_view room) override {
    if (!room.starts_with('#')) co_return std::string(room);
    co_return co_await matrixClient->ResolveAlias(room);
  }

  Client& client() const { return *matrixClient; }

 private:
  // Full messages, replies and edits; reactions have none.
  std::string_view msgtype() const { return options.notices ? kNotice : kText; }

  // The one client, shared with every other writer and the closer.
  std::shared_ptr<Client> matrixClient;
  const WriterOptions options;
};

class writeCloser final : public WriteCloser {
 public:
  writeCloser(writer w, bool closeable) : writer_(std::move(w)), closeable(closeable) {}

  Status Close() override {
    if (!closeable) return {};
    return writer_.client().Logout();
  }

  WriterPtr GetWriter() override { return std::make_shared<writer>(writer_); }

  const Client& client() const { return writer_.client(); }

 private:
  writer writer_;
  const bool closeable;  // true after a password login: Close logs out
};

// The transport to the homeserver at `base`: through the proxy that its requests take (a fragment
// of the setting goes nowhere), logged here once, or direct.
Result<http::client::Client::Options> transportTo(const boost::urls::url& base,
                                                  const http::client::Proxies& proxies) {
  // A base that the client refuses goes nowhere: each request gives its error.
  if (auto origin = OriginOf(base)) {
    auto proxy = http::client::ProxyFor(proxies, *origin);
    if (!proxy) return proxy.error();
    if (*proxy != nullptr) log::Printf("matrix requests go through proxy {}", (*proxy)->Name());
  }
  http::client::Client::Options options;
  options.proxies = proxies;
  return options;
}

}  // namespace

const Client* ClientOf(const WriteCloser& closer) {
  const auto* own = dynamic_cast<const writeCloser*>(&closer);
  return own != nullptr ? &own->client() : nullptr;
}

Result<WriteCloserPtr> NewMatrixWriteCloser(const std::string& userID,
                                            const std::string& userPassword,
                                            const std::string& homeserverURL,
                                            const http::client::Proxies& proxies,
                                            const WriterOptions& options) {
  auto base = NormalizeHomeserverURL(homeserverURL);
  if (!base) return base.error();
  auto transport = transportTo(*base, proxies);
  if (!transport) return transport.error();
  auto client =
      std::make_shared<Client>(std::move(*base), userID, std::string(), std::move(*transport));
  log::Print("logging into matrix with username + password");
  if (auto err = client->Login(userPassword)) return *err;
  return WriteCloserPtr(std::make_unique<writeCloser>(writer(std::move(client), options), true));
}

Result<WriteCloserPtr> NewMatrixWriteCloserWithToken(const std::string& userID,
                                                     const std::string& token,
                                                     const std::string& homeserverURL,
                                                     const http::client::Proxies& proxies,
                                                     const WriterOptions& options) {
  log::Print("using matrix auth token");
  auto base = NormalizeHomeserverURL(homeserverURL);
  if (!base) return base.error();
  auto transport = transportTo(*base, proxies);
  if (!transport) return transport.error();
  auto client = std::make_shared<Client>(std::move(*base), userID, token, std::move(*transport));
  if (options.checkToken) {
    if (auto err = CheckToken(*client)) return *err;
  }
  return WriteCloserPtr(std::make_unique<writeCloser>(writer(std::move(client), options), false));
}

}  // namespace zelkova::matrix
