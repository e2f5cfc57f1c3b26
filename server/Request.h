// SPDX-License-Identifier: MIT
// CRequest: a viewer's HTTP/1.x request head, read as its bytes arrive, and what to answer it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The most a request head may take, its empty last line included; a longer one is refused.
constexpr size_t kRequestLimit = 8192;

enum class RequestState {
    Incomplete, // more bytes are needed
    Complete,   // the head ended with its empty line; the fields below are set
    Bad         // not an HTTP/1.x request head, or longer than kRequestLimit
};

// Reads one request head, fed in pieces of any size. Nothing is allocated: the head is kept in
// the object, and the texts it gives are views into it, valid as long as the object is.
class CRequest {
public:
    CRequest() = default;
    // Wipes what was read: the head may carry a password.
    ~CRequest();
    CRequest(const CRequest&) = delete;
    CRequest& operator=(const CRequest&) = delete;

    // Takes up to length more bytes. Once the head is Complete or Bad, nothing more is taken and
    // the state stays. Bytes after the head's end (a body, a pipelined request) are not taken:
    // Taken() tells how many of all those fed belong to the head.
    RequestState Feed(const char* data, size_t length);
    RequestState State() const { return m_state; }
    size_t Taken() const { return m_size; }

    // Set once Complete. The method as sent (letter case counts: "head" is not HEAD); the
    // target's path and query, without the '?', for an origin-form or absolute-form target
    // ("http://host/a?b" gives "/a" and "b"); other forms ("*", "host:port") are their path.
    std::string_view Method() const { return m_method; }
    std::string_view Path() const { return m_path; }
    std::string_view Query() const { return m_query; }
    // The minor version of HTTP/1.x (0 or 1 in practice).
    int Minor() const { return m_minor; }
    // The Authorization field's value without the blanks around it; empty when there is none.
    std::string_view Authorization() const { return m_authorization; }

private:
    // Reads the line that ends just before m_buffer[end] (its CR, if any, excluded).
    bool TakeLine(size_t begin, size_t end);
    bool TakeRequestLine(std::string_view line);
    bool TakeField(std::string_view line);
    void SplitTarget(std::string_view target);
    RequestState Fail();

    char m_buffer[kRequestLimit];
    size_t m_size = 0;
    // Where the line being read begins.
    size_t m_lineStart = 0;
    bool m_haveRequestLine = false;
    bool m_haveAuthorization = false;
    RequestState m_state = RequestState::Incomplete;
    std::string_view m_method;
    std::string_view m_path;
    std::string_view m_query;
    int m_minor = 0;
    std::string_view m_authorization;
};

// What a connection is answered.
enum class Reply {
    Stream,       // the endless stream, as every viewer got before requests were read
    StreamHead,   // HEAD of the stream: its head only
    Snapshot,     // one JPEG of the newest frame
    SnapshotHead, // HEAD of the snapshot: the head the snapshot would get
    NotAllowed,   // 405: a method other than GET or HEAD at the snapshot's address
    Unauthorized, // 401: credentials are missing or wrong
    BadRequest,   // 400: the head could not be read while a password is asked
    TooMany       // 429: the peer has too many logins waiting already
};

// What to answer a connection whose head reads as request does now; a head that never completed
// within the time is still Incomplete. Without passwords every head that is not plainly a HEAD or
// a snapshot request gets the stream, Bad, Incomplete and empty ones included, as before requests
// were read: old viewers that send something odd, or nothing, keep working. The snapshot's address
// takes GET and HEAD only, as it is new and no viewer relies on more. With passwords asked
// nothing is served unless authorized (the head's credentials were checked and good): a Bad head
// is answered 400, any other 401.
Reply Classify(const CRequest& request, bool passwordsAsked, bool authorized);

// Whether the answer is a head alone: the request was a complete HEAD.
bool HeadOnly(const CRequest& request);

// Whether the target is a snapshot's: "/snapshot", or "/" with a query parameter
// "action=snapshot"; other query parameters are ignored.
bool IsSnapshotTarget(std::string_view path, std::string_view query);

// The user and password of an Authorization value "Basic <base64 of user:password>" (the scheme's
// letter case does not count). False for any other scheme, base64 that is not canonical (wrong
// alphabet, missing or misplaced padding, stray bits), no ':', or a control character (NUL
// included) in either part. On false both outputs are empty.
bool DecodeBasicCredentials(std::string_view authorization, std::string& user,
                            std::string& password);
