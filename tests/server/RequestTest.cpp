// SPDX-License-Identifier: MIT
// Tests of the request reader, what each head is answered, Basic credentials and the answers'
// bytes.
#include "server/Request.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/Responses.h"
#include "support/Loopback.h"

namespace {

struct HeadCase {
    const char* name;
    std::string bytes;
    RequestState state;
    Reply reply; // without passwords
    const char* method = "";
    const char* path = "";
    const char* query = "";
    const char* authorization = "";
};

std::string Head(const std::string& requestLine, const std::string& fields = "") {
    return requestLine + "\r\n" + fields + "\r\n";
}

const std::vector<HeadCase>& HeadCases() {
    using S = RequestState;
    using R = Reply;
    static const std::vector<HeadCase> cases = {
        // What viewers and tools send.
        {"browser", Head("GET / HTTP/1.1", "Host: cam:8088\r\nAccept: */*\r\n"), S::Complete,
         R::Stream, "GET", "/"},
        {"snapshot by action", Head("GET /?action=snapshot HTTP/1.1"), S::Complete, R::Snapshot,
         "GET", "/", "action=snapshot"},
        {"snapshot by path", Head("GET /snapshot HTTP/1.0"), S::Complete, R::Snapshot, "GET",
         "/snapshot"},
        {"snapshot, cache buster after", Head("GET /snapshot?t=1712 HTTP/1.1"), S::Complete,
         R::Snapshot, "GET", "/snapshot", "t=1712"},
        {"snapshot, action among others", Head("GET /?n=3&action=snapshot&x HTTP/1.1"), S::Complete,
         R::Snapshot, "GET", "/", "n=3&action=snapshot&x"},
        {"stream action", Head("GET /?action=stream HTTP/1.1"), S::Complete, R::Stream, "GET", "/",
         "action=stream"},
        {"action not a whole parameter", Head("GET /?action=snapshots HTTP/1.1"), S::Complete,
         R::Stream, "GET", "/", "action=snapshots"},
        {"snapshot action on another path", Head("GET /x?action=snapshot HTTP/1.1"), S::Complete,
         R::Stream, "GET", "/x", "action=snapshot"},
        {"any other path", Head("GET /video.mjpg HTTP/1.1"), S::Complete, R::Stream, "GET",
         "/video.mjpg"},
        {"HEAD of the stream", Head("HEAD / HTTP/1.1"), S::Complete, R::StreamHead, "HEAD", "/"},
        {"HEAD of another path", Head("HEAD /x HTTP/1.1"), S::Complete, R::StreamHead, "HEAD",
         "/x"},
        {"HEAD of the snapshot", Head("HEAD /?action=snapshot HTTP/1.1"), S::Complete,
         R::SnapshotHead, "HEAD", "/", "action=snapshot"},
        {"other methods get the stream", Head("POST / HTTP/1.1", "Content-Length: 0\r\n"),
         S::Complete, R::Stream, "POST", "/"},
        {"other methods at the snapshot", Head("POST /snapshot HTTP/1.1", "Content-Length: 0\r\n"),
         S::Complete, R::NotAllowed, "POST", "/snapshot"},
        {"other methods at the snapshot action", Head("DELETE /?action=snapshot HTTP/1.1"),
         S::Complete, R::NotAllowed, "DELETE", "/", "action=snapshot"},
        {"method letter case counts", Head("head / HTTP/1.1"), S::Complete, R::Stream, "head", "/"},
        {"method letter case counts at the snapshot", Head("get /snapshot HTTP/1.1"), S::Complete,
         R::NotAllowed, "get", "/snapshot"},
        {"credentials", Head("GET / HTTP/1.1", "Authorization:   Basic dTpw \t\r\n"), S::Complete,
         R::Stream, "GET", "/", "", "Basic dTpw"},
        // Unusual but valid.
        {"bare LF line ends", "GET /snapshot HTTP/1.1\nHost: x\n\n", S::Complete, R::Snapshot,
         "GET", "/snapshot"},
        {"empty line ahead", "\r\n" + Head("GET /snapshot HTTP/1.1"), S::Complete, R::Snapshot,
         "GET", "/snapshot"},
        {"absolute form", Head("GET http://cam:8088/snapshot?t=1 HTTP/1.1"), S::Complete,
         R::Snapshot, "GET", "/snapshot", "t=1"},
        {"absolute form, no path", Head("GET http://cam:8088 HTTP/1.1"), S::Complete, R::Stream,
         "GET", "/"},
        {"absolute form, query only", Head("GET HTTP://cam?action=snapshot HTTP/1.1"), S::Complete,
         R::Snapshot, "GET", "/", "action=snapshot"},
        {"asterisk form", Head("OPTIONS * HTTP/1.1"), S::Complete, R::Stream, "OPTIONS", "*"},
        {"later minor version", Head("GET / HTTP/1.9"), S::Complete, R::Stream, "GET", "/"},
        {"field name in any case, value with blanks and Latin-1",
         Head("GET / HTTP/1.1", "authorization: Basic dTpw\r\nX-Note: caf\xe9 \t au lait\r\n"),
         S::Complete, R::Stream, "GET", "/", "", "Basic dTpw"},
        {"empty field value", Head("GET / HTTP/1.1", "X-Empty:\r\n"), S::Complete, R::Stream, "GET",
         "/"},
        // Not finished: a viewer that sent nothing or stopped half-way gets the stream when the
        // time is up.
        {"nothing", "", S::Incomplete, R::Stream},
        {"no empty line", "GET / HTTP/1.1\r\nHost: x\r\n", S::Incomplete, R::Stream},
        {"half a line", "GET /snaps", S::Incomplete, R::Stream},
        // Not HTTP/1.x.
        {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01", 6), S::Bad, R::Stream},
        {"HTTP/0.9", "GET /\r\n\r\n", S::Bad, R::Stream},
        {"two spaces", Head("GET  / HTTP/1.1"), S::Bad, R::Stream},
        {"space in the target", Head("GET /a b HTTP/1.1"), S::Bad, R::Stream},
        {"no version", Head("GET / "), S::Bad, R::Stream},
        {"HTTP/2", Head("GET / HTTP/2.0"), S::Bad, R::Stream},
        {"version in lower case", Head("GET / http/1.1"), S::Bad, R::Stream},
        {"version too long", Head("GET / HTTP/1.10"), S::Bad, R::Stream},
        {"method not a token", Head("G(T / HTTP/1.1"), S::Bad, R::Stream},
        {"byte above ASCII in the target", Head("GET /caf\xe9 HTTP/1.1"), S::Bad, R::Stream},
        {"blank before the colon", Head("GET / HTTP/1.1", "Host : x\r\n"), S::Bad, R::Stream},
        {"no colon", Head("GET / HTTP/1.1", "Host\r\n"), S::Bad, R::Stream},
        {"empty field name", Head("GET / HTTP/1.1", ": x\r\n"), S::Bad, R::Stream},
        {"folded line", Head("GET / HTTP/1.1", "X-A: 1\r\n 2\r\n"), S::Bad, R::Stream},
        {"bare CR", "GET / HTTP/1.1\rHost: x\r\n\r\n", S::Bad, R::Stream},
        {"NUL in a value", Head("GET / HTTP/1.1", std::string("X: a\0b\r\n", 8)), S::Bad,
         R::Stream},
        {"two Authorization fields",
         Head("GET / HTTP/1.1", "Authorization: Basic dTpw\r\nauthorization: Basic Og==\r\n"),
         S::Bad, R::Stream},
    };
    return cases;
}

void Expect(const CRequest& request, const HeadCase& c, const std::string& how) {
    SCOPED_TRACE(std::string(c.name) + ", " + how);
    ASSERT_EQ(request.State(), c.state);
    EXPECT_EQ(Classify(request, false, false), c.reply);
    if (c.state != RequestState::Complete) {
        return;
    }
    EXPECT_EQ(request.Method(), c.method);
    EXPECT_EQ(request.Path(), c.path);
    EXPECT_EQ(request.Query(), c.query);
    EXPECT_EQ(request.Authorization(), c.authorization);
}

TEST(RequestTest, HeadsReadTheSameInOnePieceAndInAnySplit) {
    for (const HeadCase& c : HeadCases()) {
        CRequest whole;
        whole.Feed(c.bytes.data(), c.bytes.size());
        Expect(whole, c, "in one piece");

        for (const size_t piece : {size_t{1}, size_t{2}, size_t{7}}) {
            CRequest split;
            for (size_t at = 0; at < c.bytes.size(); at += piece) {
                split.Feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            }
            Expect(split, c, "in pieces of " + std::to_string(piece));
        }
    }
}

TEST(RequestTest, WhatFollowsTheHeadIsNotTakenAndChangesNothing) {
    const std::string head = Head("GET /snapshot HTTP/1.1", "Host: x\r\n");
    const std::string bytes = head + "GET / HTTP/1.1\r\n\r\n\x16 garbage";
    CRequest request;
    EXPECT_EQ(request.Feed(bytes.data(), bytes.size()), RequestState::Complete);
    EXPECT_EQ(request.Taken(), head.size());
    EXPECT_EQ(request.Feed("\0\0", 2), RequestState::Complete);
    EXPECT_EQ(request.Path(), "/snapshot");
}

// Garbage is known at its first byte, so such a peer does not wait out the head's time.
TEST(RequestTest, AByteThatNoHeadHoldsIsBadAtOnce) {
    CRequest request;
    EXPECT_EQ(request.Feed("\x16", 1), RequestState::Bad);
    EXPECT_EQ(request.Feed(" / HTTP/1.1\r\n\r\n", 15), RequestState::Bad);
}

TEST(RequestTest, AHeadMayTakeTheLimitAndNotAByteMore) {
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    for (const size_t total : {kRequestLimit, kRequestLimit + 1}) {
        const std::string bytes = start + std::string(total - start.size() - end.size(), 'a') + end;
        ASSERT_EQ(bytes.size(), total);
        CRequest request;
        for (const char c : bytes) {
            request.Feed(&c, 1);
        }
        EXPECT_EQ(request.State(),
                  total <= kRequestLimit ? RequestState::Complete : RequestState::Bad)
            << total;
    }
    // A peer that never ends its line is refused at the limit, whatever it sends after.
    CRequest endless;
    const std::string run(kRequestLimit + 100, 'a');
    EXPECT_EQ(endless.Feed(run.data(), run.size()), RequestState::Bad);
}

TEST(RequestTest, WithPasswordsOnlyAuthorizedCompleteHeadsAreServed) {
    struct Case {
        std::string bytes;
        bool authorized;
        Reply reply;
        bool headOnly;
    };
    const Case cases[] = {
        {Head("GET / HTTP/1.1"), true, Reply::Stream, false},
        {Head("GET / HTTP/1.1"), false, Reply::Unauthorized, false},
        {Head("GET /snapshot HTTP/1.1"), true, Reply::Snapshot, false},
        {Head("HEAD /snapshot HTTP/1.1"), true, Reply::SnapshotHead, true},
        {Head("HEAD / HTTP/1.1"), false, Reply::Unauthorized, true},
        {Head("POST /snapshot HTTP/1.1"), true, Reply::NotAllowed, false},
        {Head("POST /snapshot HTTP/1.1"), false, Reply::Unauthorized, false},
        // Silent, unfinished and unreadable heads cannot log in; the stream stays shut.
        {"", false, Reply::Unauthorized, false},
        {"GET / HTTP/1.1\r\n", true, Reply::Unauthorized, false},
        {Head("GET / HTTP/2.0"), false, Reply::BadRequest, false},
        {Head("GET / HTTP/2.0"), true, Reply::BadRequest, false},
    };
    for (const Case& c : cases) {
        CRequest request;
        request.Feed(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(Classify(request, true, c.authorized), c.reply) << c.bytes;
        EXPECT_EQ(HeadOnly(request), c.headOnly) << c.bytes;
    }
}

TEST(RequestTest, BasicCredentialsDecodeStrictly) {
    struct Case {
        std::string value;
        bool ok;
        std::string user = "";
        std::string password = "";
    };
    const Case cases[] = {
        {"Basic dXNlcjpwYXNz", true, "user", "pass"},
        {"basic dTpw", true, "u", "p"},
        {"BASIC   dTpwcQ==", true, "u", "pq"},
        {"Basic dTpwcXI=", true, "u", "pqr"},
        {"Basic dTpwOnE=", true, "u", "p:q"},
        {"Basic am9zw6k6Y2Fmw6k=", true, "jos\xc3\xa9", "caf\xc3\xa9"},
        {"Basic Og==", true, "", ""},
        {"Basic dTo=", true, "u", ""},
        {"Basic dTpwcQ", false},        // padding left out
        {"Basic dTpwcR==", false},      // bits past the last byte
        {"Basic dT=wcQ==", false},      // padding inside
        {"Basic dTpw====", false},      // a quartet of padding
        {"Basic dTp*", false},          // not the alphabet
        {"Basic dTpw dTpw", false},     // two tokens
        {"Basic dXNlcnBhc3M=", false},  // no colon
        {"Basic dTpwAQ==", false},      // a control character
        {"Basic dTpwAHg=", false},      // a NUL
        {"Bearer dXNlcjpwYXNz", false}, // another scheme
        {"Basic", false},
        {"Basic ", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::string user = "stale";
        std::string password = "stale";
        EXPECT_EQ(DecodeBasicCredentials(c.value, user, password), c.ok) << c.value;
        EXPECT_EQ(user, c.user) << c.value;
        EXPECT_EQ(password, c.password) << c.value;
    }
}

std::string Field(std::string_view head, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const size_t at = head.find(key);
    if (at == std::string_view::npos) {
        return "(none)";
    }
    const size_t from = at + key.size();
    return std::string(head.substr(from, head.find("\r\n", from) - from));
}

TEST(ResponsesTest, TheStreamsHeadIsTheOneEveryViewerGets) {
    EXPECT_EQ(StreamHeadBytes(), loopback::kHead);
    EXPECT_EQ(StreamHeadBytes().size(), 83u);
}

// Each fixed answer is a whole HTTP response whose length line states its body, and closes.
TEST(ResponsesTest, FixedAnswersStateTheirBodiesAndClose) {
    struct Case {
        CannedReply reply;
        const char* status;
    };
    const Case cases[] = {{UnauthorizedReply(), "HTTP/1.1 401 Unauthorized\r\n"},
                          {UnavailableReply(), "HTTP/1.1 503 Service Unavailable\r\n"},
                          {BadRequestReply(), "HTTP/1.1 400 Bad Request\r\n"}};
    for (const Case& c : cases) {
        const std::string_view head = c.reply.head;
        EXPECT_EQ(head.substr(0, std::strlen(c.status)), c.status);
        ASSERT_GE(head.size(), 4u);
        EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
        EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << c.status;
        EXPECT_EQ(Field(head, "Content-Length"), std::to_string(c.reply.body.size()));
        EXPECT_EQ(Field(head, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(Field(head, "Cache-Control"), "no-store");
        EXPECT_EQ(Field(head, "Connection"), "close");
        EXPECT_FALSE(c.reply.body.empty());
    }
    EXPECT_EQ(Field(UnauthorizedReply().head, "WWW-Authenticate"), "Basic realm=\"Orvelle\"");
}

TEST(ResponsesTest, TheSnapshotHeadStatesTheLengthOrDoesNotFit) {
    char buffer[kSnapshotHeadSize];
    for (const size_t length : {size_t{0}, size_t{12345}, SIZE_MAX}) {
        const size_t size = FormatSnapshotHead(buffer, sizeof buffer, length);
        ASSERT_GT(size, 0u);
        const std::string_view head(buffer, size);
        EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(Field(head, "Content-Type"), "image/jpeg");
        EXPECT_EQ(Field(head, "Content-Length"), std::to_string(length));
        EXPECT_EQ(Field(head, "Cache-Control"), "no-store");
        EXPECT_EQ(head.find("\r\n\r\n"), size - 4);
    }
    EXPECT_EQ(FormatSnapshotHead(buffer, 40, 12345), 0u);
}

} // namespace
