#pragma once

// The byte-level pieces of message rendering: escaping of inserted values for their position in
// the HTML body, and the derivation of the plain-text body from the HTML body.

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelkova::formatter {

struct alertMessageData;

// Text position (element content): NUL becomes U+FFFD, " & ' + < > become character references,
// every other byte passes unchanged.
void appendEscapedText(std::string& out, std::string_view value);
std::string escapeText(std::string_view value);

// The value written for a link inside a double-quoted href attribute: the scheme filter, the
// byte normalisation and then the attribute escaping.
void appendEscapedLink(std::string& out, std::string_view url);
std::string escapeLink(std::string_view url);

// "#ZgotmplZ" for a link whose scheme is not http, https or mailto (ASCII case ignored); the link
// itself otherwise, including any link without a scheme.
std::string_view filterUrl(std::string_view url);

// Percent-encodes, in lower-case hex, every byte that has no place in a URL; keeps letters, digits,
// - . _ ~, the reserved characters and % followed by two hex digits.
void appendNormalisedUrl(std::string& out, std::string_view url);

// "<p>" and "</p>" each become one space, then every "<", fewest non-line-feed characters, ">" run
// is removed. A "<" with no ">" after it on its line stays.
std::string stripHtmlTagsFromString(std::string_view input);

// Removes Unicode white space (as in Go's unicode.IsSpace) from both ends.
std::string_view trimUnicodeSpace(std::string_view input);

// The plain-text body of an HTML body: the stripped text, trimmed.
std::string htmlMessageToTextMessage(std::string_view input);

// Render a template into a fresh buffer. The layouts are built in code, so rendering cannot fail;
// the result type keeps the failure path that callers handle.
Result<std::string> executeHtmlTemplate(const alertMessageData& data);
Result<std::string> executeTextTemplate(std::string_view originalHtmlMessage);

}  // namespace zelkova::formatter
