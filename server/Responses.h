// SPDX-License-Identifier: MIT
// Every canned answer of the server, as the bytes that go on the wire: those other than the
// stream's parts, and those given at the accept or the handshake.
#pragma once

#include <cstddef>
#include <string_view>

// A whole answer after which the connection is closed: a HEAD request gets the head alone.
struct CannedReply {
    std::string_view head;
    std::string_view body;
};

// The stream's head: the same bytes every viewer of the stream gets first.
std::string_view StreamHeadBytes();
// The stream's head for HEAD: it says the connection closes, as nothing follows it.
CannedReply StreamHeadReply();
// 405 naming the methods the snapshot's address takes.
CannedReply NotAllowedReply();
// 401 with the Basic challenge for realm "Orvelle" and a short text body.
CannedReply UnauthorizedReply();
// 503 for a snapshot asked before the camera delivered its first frame.
CannedReply UnavailableReply();
// 400 for a head that could not be read while passwords are asked.
CannedReply BadRequestReply();
// The whole 503, head and body, for a viewer turned away at the accept for want of descriptors.
std::string_view TurnedAwayAnswer();
// The whole 400 for a connection that speaks plain HTTP to the HTTPS server.
std::string_view PlainHttpAnswer();

// Room that FormatSnapshotHead and FormatTooManyHead need for any length.
constexpr size_t kSnapshotHeadSize = 192;

// Writes the head of a snapshot of jpegBytes bytes (200, image/jpeg, its Content-Length, no
// caching, close) into buffer; returns its length, or 0 when size is too small. No terminating
// NUL is counted.
size_t FormatSnapshotHead(char* buffer, size_t size, size_t jpegBytes);

// The body of a 429, and the head, with Retry-After in seconds, into buffer as above.
std::string_view TooManyBody();
size_t FormatTooManyHead(char* buffer, size_t size, int retryAfter);
