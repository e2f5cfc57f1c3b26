// SPDX-License-Identifier: MIT
// The fixed answers' bytes and the snapshot's head.
#include "server/Responses.h"

#include <cstdio>

#include "server/StreamHead.h"

namespace {

// Each length line below states its body's length; the asserts keep the two together.
constexpr char kUnauthorizedBody[] =
    "A user name and password are needed to watch this camera.\r\n";
static_assert(sizeof kUnauthorizedBody - 1 == 59);
constexpr char kUnauthorizedHead[] = "HTTP/1.1 401 Unauthorized\r\n"
                                     "WWW-Authenticate: Basic realm=\"Orvelle\"\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\n"
                                     "Content-Length: 59\r\n"
                                     "Cache-Control: no-store\r\n"
                                     "Connection: close\r\n"
                                     "\r\n";

constexpr char kUnavailableBody[] =
    "The camera has not delivered a picture yet; try again in a moment.\r\n";
static_assert(sizeof kUnavailableBody - 1 == 68);
constexpr char kUnavailableHead[] = "HTTP/1.1 503 Service Unavailable\r\n"
                                    "Content-Type: text/plain; charset=utf-8\r\n"
                                    "Content-Length: 68\r\n"
                                    "Cache-Control: no-store\r\n"
                                    "Retry-After: 1\r\n"
                                    "Connection: close\r\n"
                                    "\r\n";

constexpr char kBadRequestBody[] = "The request could not be read.\r\n";
static_assert(sizeof kBadRequestBody - 1 == 32);
constexpr char kBadRequestHead[] = "HTTP/1.1 400 Bad Request\r\n"
                                   "Content-Type: text/plain; charset=utf-8\r\n"
                                   "Content-Length: 32\r\n"
                                   "Cache-Control: no-store\r\n"
                                   "Connection: close\r\n"
                                   "\r\n";

constexpr char kTurnedAway[] = "HTTP/1.1 503 Service Unavailable\r\n"
                               "Content-Type: text/plain\r\n"
                               "Content-Length: 42\r\n"
                               "Connection: close\r\n"
                               "\r\n"
                               "Too many viewers; please try again later.\n";
static_assert(sizeof "Too many viewers; please try again later.\n" - 1 == 42);

constexpr char kPlainHttp[] = "HTTP/1.1 400 Bad Request\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n"
                              "Content-Length: 56\r\n"
                              "Connection: close\r\n"
                              "\r\n"
                              "This camera speaks HTTPS: use https:// in its address.\r\n";
static_assert(sizeof "This camera speaks HTTPS: use https:// in its address.\r\n" - 1 == 56);

// The stream's head with the close said; a GET's head stays the 83 bytes viewers have always had.
constexpr char kStreamHeadOnly[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n"
    "Connection: close\r\n"
    "\r\n";

constexpr char kNotAllowedBody[] = "Only GET and HEAD are taken at this address.\r\n";
static_assert(sizeof kNotAllowedBody - 1 == 46);
constexpr char kNotAllowedHead[] = "HTTP/1.1 405 Method Not Allowed\r\n"
                                   "Allow: GET, HEAD\r\n"
                                   "Content-Type: text/plain; charset=utf-8\r\n"
                                   "Content-Length: 46\r\n"
                                   "Cache-Control: no-store\r\n"
                                   "Connection: close\r\n"
                                   "\r\n";

constexpr char kTooManyBody[] =
    "Too many logins from this address are waiting; try again in a moment.\r\n";
static_assert(sizeof kTooManyBody - 1 == 71);
constexpr char kTooManyFormat[] = "HTTP/1.1 429 Too Many Requests\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Length: 71\r\n"
                                  "Cache-Control: no-store\r\n"
                                  "Retry-After: %d\r\n"
                                  "Connection: close\r\n"
                                  "\r\n";
// The format less its "%d", and the longest number an int prints.
static_assert(sizeof kTooManyFormat - 1 - 2 + 11 < kSnapshotHeadSize);

constexpr char kSnapshotFormat[] = "HTTP/1.1 200 OK\r\n"
                                   "Content-Type: image/jpeg\r\n"
                                   "Content-Length: %zu\r\n"
                                   "Cache-Control: no-store\r\n"
                                   "Connection: close\r\n"
                                   "\r\n";
// The format less its "%zu", and the longest number a size_t prints.
static_assert(sizeof kSnapshotFormat - 1 - 3 + 20 < kSnapshotHeadSize);

template <size_t H, size_t B> CannedReply Canned(const char (&head)[H], const char (&body)[B]) {
    return {std::string_view(head, H - 1), std::string_view(body, B - 1)};
}

} // namespace

std::string_view StreamHeadBytes() {
    return {kStreamHead, kStreamHeadBytes};
}

CannedReply StreamHeadReply() {
    return {std::string_view(kStreamHeadOnly, sizeof kStreamHeadOnly - 1), {}};
}

CannedReply NotAllowedReply() {
    return Canned(kNotAllowedHead, kNotAllowedBody);
}

CannedReply UnauthorizedReply() {
    return Canned(kUnauthorizedHead, kUnauthorizedBody);
}

CannedReply UnavailableReply() {
    return Canned(kUnavailableHead, kUnavailableBody);
}

CannedReply BadRequestReply() {
    return Canned(kBadRequestHead, kBadRequestBody);
}

std::string_view TurnedAwayAnswer() {
    return {kTurnedAway, sizeof kTurnedAway - 1};
}

std::string_view PlainHttpAnswer() {
    return {kPlainHttp, sizeof kPlainHttp - 1};
}

size_t FormatSnapshotHead(char* buffer, size_t size, size_t jpegBytes) {
    const int length = std::snprintf(buffer, size, kSnapshotFormat, jpegBytes);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        return 0;
    }
    return static_cast<size_t>(length);
}

std::string_view TooManyBody() {
    return {kTooManyBody, sizeof kTooManyBody - 1};
}

size_t FormatTooManyHead(char* buffer, size_t size, int retryAfter) {
    const int length = std::snprintf(buffer, size, kTooManyFormat, retryAfter);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        return 0;
    }
    return static_cast<size_t>(length);
}
