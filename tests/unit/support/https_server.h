// A small HTTPS server for tests, standing in for a company's API. Its
// certificate, for 127.0.0.1 and localhost, is made at start with OpenSSL
// and written to a file that the test build's client can be told to trust
// (QUORVANE_TEST_CA_FILE).
#pragma once

#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

// A copy of what the client sent, independent of the connection it came on.
struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Compares names exactly, including case, and gives the first match. "<absent>" tells a
    // missing header from one with an empty value.
    std::string header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return value;
        return "<absent>";
    }
};

// What the answerer wants sent. The two modes that act after the first piece need at least one
// piece; with none, the answer ends after its headers as in `Whole`.
struct TestAnswer {
    enum class Mode {
        Whole,              // status, headers and every piece
        Never,              // reads the request and answers nothing
        StallAfterHeaders,  // the status and headers, then nothing
        StallAfterFirstPiece,
        CloseAfterFirstPiece,  // the connection ends short of the announced length
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> pieces;
    Mode mode = Mode::Whole;
};

// One thread runs every connection as coroutines, and the answerer runs on it too, so anything the
// answerer shares with the test thread needs its own lock.
class TestHttpsServer {
public:
    using Answerer = std::function<TestAnswer(const SeenRequest&)>;

    // `names`: more host names its certificate is good for.
    explicit TestHttpsServer(Answerer answer, std::vector<std::string> names = {}) : m_answer(std::move(answer)) {
        // Has to come first, as the two lines below read the PEM texts it fills in.
        make_certificate(names);
        m_tls.use_certificate_chain(boost::asio::buffer(m_certificate_pem));
        m_tls.use_private_key(boost::asio::buffer(m_key_pem), boost::asio::ssl::context::pem);
        m_acceptor.open(boost::asio::ip::tcp::v4());
        // Port 0 lets the system pick a free port, so servers can run side by side; `port()` reads
        // back the chosen one.
        m_acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        m_acceptor.listen();
        // Queued before the thread starts, because `run()` returns at once when the context has no
        // work. The socket already listens, so a client may connect as soon as the constructor
        // returns.
        boost::asio::co_spawn(m_context, accept_loop(), boost::asio::detached);
        m_thread = std::thread([this] { m_context.run(); });
    }
    ~TestHttpsServer() {
        // Makes `run()` return even with connections parked in `wait_forever`; without it the join
        // would never end.
        m_context.stop();
        m_thread.join();
    }
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()); }
    std::filesystem::path certificate_file() const { return m_dir / "authority.pem"; }

    std::vector<SeenRequest> requests() const {
        std::lock_guard guard(m_lock);
        return m_requests;
    }
    // False when fewer than `count` requests came within the limit.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(m_lock);
        // Counts all requests since the server started, not since this call: with two already
        // recorded, waiting for 2 returns at once.
        return m_arrived.wait_for(guard, limit, [&] { return m_requests.size() >= count; });
    }

private:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await m_acceptor.async_accept(boost::asio::use_awaitable);
            // Each connection gets its own coroutine, so a stalled one does not hold up the next.
            boost::asio::co_spawn(m_context, serve(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        try {
            Stream stream(std::move(socket), m_tls);
            co_await stream.async_handshake(boost::asio::ssl::stream_base::server, boost::asio::use_awaitable);
            // Kept across requests, since a read may take in bytes that belong to the next request
            // on the connection.
            boost::beast::flat_buffer buffer;
            // Serves request after request on one connection until a read throws, which is also
            // how a client's close ends the loop.
            for (;;) {
                http::request<http::string_body> request;
                co_await http::async_read(stream, buffer, request, boost::asio::use_awaitable);
                SeenRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
                for (const auto& field : request) seen.headers.emplace_back(field.name_string(), field.value());
                // Asked before the request is recorded, because `seen` is moved away below. A test
                // woken by `wait_for_requests` therefore knows the answerer has already run.
                TestAnswer answer = m_answer(seen);
                {
                    // The block frees the lock before the notify and before the next suspension,
                    // so a stalled answer never holds it.
                    std::lock_guard guard(m_lock);
                    m_requests.push_back(std::move(seen));
                }
                m_arrived.notify_all();
                // Comes after the recording, so the test can still see a request that gets no
                // answer.
                if (answer.mode == TestAnswer::Mode::Never) co_await wait_forever();
                std::size_t length = 0;
                // The announced length covers all pieces even if some are never sent: "abc" and
                // "defg" announce 7, and closing after the first piece leaves the client 4 bytes
                // short.
                for (const auto& piece : answer.pieces) length += piece.size();
                std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Test\r\n";
                // Header names and values go out exactly as given. Content-Length is added below,
                // so an answer should not bring its own.
                for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
                head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
                co_await boost::asio::async_write(stream, boost::asio::buffer(head), boost::asio::use_awaitable);
                if (answer.mode == TestAnswer::Mode::StallAfterHeaders) co_await wait_forever();
                for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
                    co_await boost::asio::async_write(stream, boost::asio::buffer(answer.pieces[i]),
                                                      boost::asio::use_awaitable);
                    if (answer.mode == TestAnswer::Mode::StallAfterFirstPiece) co_await wait_forever();
                    // Leaving the coroutine destroys the stream and with it the socket. With a
                    // single piece the announced length has already been met.
                    if (answer.mode == TestAnswer::Mode::CloseAfterFirstPiece) co_return;
                }
            }
        } catch (const std::exception&) {
            // The client went away or refused the certificate.
        }
    }

    boost::asio::awaitable<void> wait_forever() {
        // A deadline that is never reached keeps the coroutine suspended until the context is
        // destroyed.
        boost::asio::steady_timer timer(m_context, boost::asio::steady_timer::time_point::max());
        co_await timer.async_wait(boost::asio::use_awaitable);
    }

    // Makes a self-signed certificate with a fresh key, so the same certificate is both the
    // server's own and the authority a client is told to trust.
    void make_certificate(const std::vector<std::string>& names) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (!key || !cert) throw std::runtime_error("no test certificate");
        // The field counts from zero, so 2 means version 3, the version that allows the extensions
        // added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago until a day from now, in seconds.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvane test"),
                                   -1, -1, 0);
        // Issuer and subject are the same name, as a self-signed certificate needs.
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        std::string alt_names = "IP:127.0.0.1,DNS:localhost";
        for (const auto& extra : names) alt_names += ",DNS:" + extra;
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, alt_names.c_str()},
                                  {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(cert, extension, -1);
            // The certificate took its own copy, so this one is freed here.
            X509_EXTENSION_free(extension);
        }
        // Signed last, since the signature covers every field and extension set above.
        X509_sign(cert, key, EVP_sha256());
        m_certificate_pem = pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
        m_key_pem = pem_of([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(cert);
        EVP_PKEY_free(key);
        // Only the certificate is written, not the key. The temporary stream closes at the end of
        // the statement, so the file is complete before the server starts.
        std::ofstream(certificate_file()) << m_certificate_pem;
    }

    template <class Write>
    static std::string pem_of(Write write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
        std::string pem(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        return pem;
    }

    Answerer m_answer;
    TempDir m_dir;
    std::string m_certificate_pem;
    std::string m_key_pem;
    // Guards `m_requests`, which the server thread fills and the test thread reads.
    mutable std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<SeenRequest> m_requests;
    boost::asio::ssl::context m_tls{boost::asio::ssl::context::tls_server};
    std::thread m_thread;
    // Last, so that it goes first: its coroutines use everything above.
    boost::asio::io_context m_context;
    // Built on `m_context`, so it is declared after it and destroyed before it.
    boost::asio::ip::tcp::acceptor m_acceptor{m_context};
};

}  // namespace qv::testing
