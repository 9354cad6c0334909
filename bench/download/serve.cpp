// A minimal loopback file server for the download benchmark: GET with
// optional "Range: bytes=N-", body sent with sendfile so that the server is
// never the bottleneck.
//   download_bench_serve <file> <port file>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    char const* path = argv[1];
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port is left at zero, so bind picks a free loopback port, and getsockname below reads
    // the chosen one back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(ls, 16);
    // The port goes to the named file as a decimal line, so that whoever launched the server can
    // learn where to connect.
    if (FILE* f = std::fopen(argv[2], "w")) {
        std::fprintf(f, "%d\n", ntohs(a.sin_port));
        std::fclose(f);
    }
    for (;;) {
        int c = ::accept(ls, nullptr, nullptr);
        if (c < 0) continue;
        // Each connection gets its own detached thread; `path` points into argv, which lives as
        // long as the process.
        std::thread([c, path] {
            std::string head;
            char buf[4096];
            // Reads until the blank line that ends the request head and ignores any body; a peer
            // that closes first is dropped unanswered.
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                head.append(buf, static_cast<size_t>(n));
            }
            int fd = ::open(path, O_RDONLY);
            struct stat st {};
            ::fstat(fd, &st);
            off_t from = 0;
            // Offset 13 skips "Range: bytes="; atoll stops at the dash, so "bytes=1000-" gives
            // 1000, and any end value after the dash is ignored.
            if (auto r = head.find("Range: bytes="); r != std::string::npos) from = std::atoll(head.c_str() + r + 13);
            // A range starting at 0 still gets a plain 200, since only a positive start counts as
            // partial.
            std::string h = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
            h += "Content-Length: " + std::to_string(st.st_size - from) + "\r\nConnection: close\r\n\r\n";
            (void)!::send(c, h.data(), h.size(), MSG_NOSIGNAL);
            off_t off = from;
            // sendfile advances `off` itself, so the loop resumes after short sends and stops on
            // error or a zero return.
            while (off < st.st_size) {
                ssize_t n = ::sendfile(c, fd, &off, static_cast<size_t>(st.st_size - off));
                if (n <= 0) break;
            }
            ::close(fd);
            ::close(c);
        }).detach();
    }
}
