// Serves the program's embedded page files over HTTP on the loopback address,
// with their content types and the pages' security policy, so that the page
// tests run the very files the program ships, under the same rules.
//
// Usage: page_server [port]   (0 or nothing: a free port)
// GET /message-hash answers the backend's id of a message that has none.
// GET /remote is the main page as the device server makes it for a phone,
// under the device server's policy for the request's Host; GET /pair is the
// pairing page under the same policy.
// Prints "port N" on its first line once it listens; stops on SIGTERM or when
// its parent dies.
#include "platform/pages.h"
#include "remote/device_pages.h"
#include "remote/headers.h"
#include "sync/chat_items.h"
#include "util/json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>
#include <thread>

namespace {

// A browser may open a connection it never uses; it must not hold a handler forever.
constexpr int kSocketTimeoutSeconds = 5;
constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr int kListenBacklog = 64;

void set_timeouts(int fd) {
    timeval limit{.tv_sec = kSocketTimeoutSeconds, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The request line's path without its query or fragment; "/" is the main page.
std::string path_of(std::string_view head) {
    std::size_t start = head.find(' ');
    if (start == std::string_view::npos) return {};
    std::size_t end = head.find(' ', start + 1);
    if (end == std::string_view::npos) return {};
    std::string path(head.substr(start + 1, end - start - 1));
    path = path.substr(0, path.find_first_of("?#"));
    return path == "/" ? "/index.html" : path;
}

// The query of the request line, still percent-encoded.
std::string query_of(std::string_view head) {
    std::size_t start = head.find(' ');
    std::size_t end = start == std::string_view::npos ? start : head.find(' ', start + 1);
    if (end == std::string_view::npos) return {};
    std::string_view target = head.substr(start + 1, end - start - 1);
    std::size_t mark = target.find('?');
    return mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The backend's id of a message without one, for the pages' ids to be checked
// against: the query is the percent-encoded JSON {chat, position, message}.
std::string message_hash_of(std::string_view query) {
    auto parsed = qv::parse_json(percent_decoded(query));
    if (!parsed || !parsed->is_object()) return {};
    const auto& o = parsed->get_object();
    const auto* chat = o.if_contains("chat");
    const auto* position = o.if_contains("position");
    const auto* message = o.if_contains("message");
    if (!chat || !chat->is_string() || !position || !position->is_int64() || !message) return {};
    return qv::chat_message_hash(chat->get_string(), static_cast<std::size_t>(position->get_int64()), *message);
}

// The Host header of the request, empty when it has none.
std::string host_of(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        if (line.size() > 5 && strncasecmp(line.data(), "host:", 5) == 0) {
            line.remove_prefix(5);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            return std::string(line);
        }
    }
    return {};
}

// A HEAD request gets the headers of the GET it stands for, without the body.
std::string response(int status, std::string_view reason, std::string_view type, std::string_view body,
                     bool with_body = true, std::string_view policy = qv::kContentSecurityPolicy) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Security-Policy: " + std::string(policy) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (with_body) out += body;
    return out;
}

void serve(int fd) {
    set_timeouts(fd);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            close(fd);
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    const bool is_get = head.starts_with("GET ") || head.starts_with("HEAD ");
    std::string path = path_of(head);
    std::string out;
    if (!is_get) {
        out = response(405, "Method Not Allowed", "text/plain; charset=utf-8", "Only GET");
    } else if (path == "/message-hash") {
        std::string hash = message_hash_of(query_of(head));
        out = hash.empty() ? response(400, "Bad Request", "text/plain; charset=utf-8", "Bad question")
                           : response(200, "OK", "text/plain; charset=utf-8", hash);
    } else if (auto index = path == "/remote" ? qv::find_page("/index.html") : std::nullopt) {
        const std::string policy = qv::content_security_policy(qv::policy_widening(host_of(head), {}, ""));
        out = response(200, "OK", "text/html; charset=utf-8", qv::remote_page_html(index->bytes),
                       !head.starts_with("HEAD "), policy);
    } else if (path == "/pair") {
        const std::string policy = qv::content_security_policy(qv::policy_widening(host_of(head), {}, ""));
        out = response(200, "OK", "text/html; charset=utf-8", qv::pairing_page_html(), !head.starts_with("HEAD "),
                       policy);
    } else if (auto page = qv::find_page(path)) {
        out = response(200, "OK", page->content_type, page->bytes, !head.starts_with("HEAD "));
    } else {
        out = response(404, "Not Found", "text/plain; charset=utf-8", "Not here");
    }
    send_all(fd, out);
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the request was made sends no signal.
    if (getppid() != parent) return 1;
    std::signal(SIGPIPE, SIG_IGN);
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::perror("page_server: socket");
        return 1;
    }
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, kListenBacklog) != 0) {
        std::perror("page_server: listen");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            std::perror("page_server: accept");
            return 1;
        }
        // Each connection is independent and short; one that fails only fails itself.
        std::thread(serve, fd).detach();
    }
}
