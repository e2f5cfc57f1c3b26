// SPDX-License-Identifier: MIT
// CRequest: the request line and header fields read strictly, line by line as bytes arrive.
#include "server/Request.h"

#include <algorithm>
#include <cstring>

#include "platform/base/AsciiText.h"

namespace {

// The characters of a method or a field name.
bool IsTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

// A field value's characters: visible ones, blanks, and bytes above ASCII (old encodings).
bool IsValueChar(unsigned char c) {
    return c == ' ' || c == '\t' || (c > 0x20 && c != 0x7F);
}

using platform::SameLetters;
using platform::Trim;

// A control character can never stand in a head, wherever it is (CR only before LF, which the
// line reading checks): a peer sending one sends no HTTP, and is told so at once.
bool NeverInHead(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
}

// 0 to 63 for a base64 character, -1 for any other.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Canonical base64 only: whole quartets, padding only at the end, unused bits zero.
bool DecodeBase64(std::string_view text, std::string& out) {
    out.clear();
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    for (size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        const int pad = !last ? 0 : text[at + 3] != '=' ? 0 : text[at + 2] != '=' ? 1 : 2;
        int values[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4 - pad; ++i) {
            values[i] = Base64Value(text[at + i]);
            if (values[i] < 0) {
                return false;
            }
        }
        const unsigned bits =
            static_cast<unsigned>(values[0]) << 18 | static_cast<unsigned>(values[1]) << 12 |
            static_cast<unsigned>(values[2]) << 6 | static_cast<unsigned>(values[3]);
        if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) {
            return false;
        }
        out.push_back(static_cast<char>(bits >> 16));
        if (pad < 2) {
            out.push_back(static_cast<char>(bits >> 8 & 0xFF));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(bits & 0xFF));
        }
    }
    return true;
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

} // namespace

CRequest::~CRequest() {
    explicit_bzero(m_buffer, m_size);
}

RequestState CRequest::Feed(const char* data, size_t length) {
    if (m_state != RequestState::Incomplete) {
        return m_state;
    }
    for (size_t i = 0; i < length; ++i) {
        if (m_size == kRequestLimit) {
            return Fail();
        }
        const char c = data[i];
        if (NeverInHead(static_cast<unsigned char>(c)) ||
            (m_size > 0 && m_buffer[m_size - 1] == '\r' && c != '\n')) {
            return Fail();
        }
        m_buffer[m_size++] = c;
        if (c != '\n') {
            continue;
        }
        const size_t begin = m_lineStart;
        m_lineStart = m_size;
        size_t end = m_size - 1;
        if (end > begin && m_buffer[end - 1] == '\r') {
            --end;
        }
        if (end == begin) {
            // Empty lines ahead of the request line are skipped, as clients may send one after
            // an earlier request's body; after it, the empty line ends the head.
            if (m_haveRequestLine) {
                m_state = RequestState::Complete;
                return m_state;
            }
            continue;
        }
        if (!TakeLine(begin, end)) {
            return Fail();
        }
    }
    return m_state;
}

RequestState CRequest::Fail() {
    m_state = RequestState::Bad;
    m_method = m_path = m_query = m_authorization = {};
    return m_state;
}

bool CRequest::TakeLine(size_t begin, size_t end) {
    const std::string_view line(m_buffer + begin, end - begin);
    if (!m_haveRequestLine) {
        m_haveRequestLine = true;
        return TakeRequestLine(line);
    }
    return TakeField(line);
}

// method SP target SP HTTP/1.x, with exactly one space between them.
bool CRequest::TakeRequestLine(std::string_view line) {
    const size_t firstSpace = line.find(' ');
    const size_t lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
        return false;
    }
    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    if (!IsToken(method) || target.empty()) {
        return false;
    }
    // The target's characters are visible ASCII only; a second space would be in it.
    for (const char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return false;
        }
    }
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
        version[7] > '9') {
        return false;
    }
    m_method = method;
    m_minor = version[7] - '0';
    SplitTarget(target);
    return true;
}

void CRequest::SplitTarget(std::string_view target) {
    std::string_view rest = target;
    if (target.front() != '/') {
        // The absolute form a proxy sends: scheme "://" authority, then the path.
        const size_t scheme = target.find("://");
        if (scheme == std::string_view::npos || scheme == 0 ||
            !std::all_of(target.begin(), target.begin() + static_cast<long>(scheme),
                         [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
            m_path = target;
            return;
        }
        rest = target.substr(scheme + 3);
        const size_t pathStart = rest.find_first_of("/?");
        rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    }
    const size_t question = rest.find('?');
    m_path = rest.substr(0, question);
    if (m_path.empty()) {
        m_path = "/";
    }
    m_query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
}

// name ":" value, no blank before the colon; a line folded onto the previous one (starting with
// a blank) is an obsolete form that may hide a field, so it is refused.
bool CRequest::TakeField(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
        return false;
    }
    const std::string_view value = line.substr(colon + 1);
    for (const char c : value) {
        if (!IsValueChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    if (SameLetters(line.substr(0, colon), "Authorization")) {
        // Two would leave it open which one counts.
        if (m_haveAuthorization) {
            return false;
        }
        m_haveAuthorization = true;
        m_authorization = Trim(value);
    }
    return true;
}

bool IsSnapshotTarget(std::string_view path, std::string_view query) {
    if (path == "/snapshot") {
        return true;
    }
    if (path != "/") {
        return false;
    }
    while (!query.empty()) {
        const size_t amp = query.find('&');
        if (query.substr(0, amp) == "action=snapshot") {
            return true;
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return false;
}

bool HeadOnly(const CRequest& request) {
    return request.State() == RequestState::Complete && request.Method() == "HEAD";
}

Reply Classify(const CRequest& request, bool passwordsAsked, bool authorized) {
    const RequestState state = request.State();
    if (passwordsAsked && !(authorized && state == RequestState::Complete)) {
        return state == RequestState::Bad ? Reply::BadRequest : Reply::Unauthorized;
    }
    if (state != RequestState::Complete) {
        return Reply::Stream;
    }
    const bool head = request.Method() == "HEAD";
    if (IsSnapshotTarget(request.Path(), request.Query())) {
        return head                        ? Reply::SnapshotHead
               : request.Method() == "GET" ? Reply::Snapshot
                                           : Reply::NotAllowed;
    }
    return head ? Reply::StreamHead : Reply::Stream;
}

bool DecodeBasicCredentials(std::string_view authorization, std::string& user,
                            std::string& password) {
    user.clear();
    password.clear();
    const size_t space = authorization.find(' ');
    if (space == std::string_view::npos || !SameLetters(authorization.substr(0, space), "Basic")) {
        return false;
    }
    std::string_view encoded = authorization.substr(space + 1);
    while (!encoded.empty() && encoded.front() == ' ') {
        encoded.remove_prefix(1);
    }
    std::string decoded;
    if (!DecodeBase64(encoded, decoded)) {
        return false;
    }
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos || HasControl(decoded)) {
        std::fill(decoded.begin(), decoded.end(), '\0');
        return false;
    }
    user.assign(decoded, 0, colon);
    password.assign(decoded, colon + 1);
    std::fill(decoded.begin(), decoded.end(), '\0');
    return true;
}
