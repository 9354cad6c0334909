#include <gtest/gtest.h>

#include "common/proxy.h"

namespace vd {
namespace {

TEST(ParseProxy, AcceptedTexts) {
    struct Case {
        std::string text;
        Proxy::Mode mode;
        std::string endpoint;  // what the network library is given
        std::string user;
        std::string password;
        std::string stored;  // what config.json keeps
        std::string shown;   // what the page and the log show
    };
    using M = Proxy::Mode;
    Case const cases[] = {
        {"", M::System, "", "", "", "", ""},
        {"   ", M::System, "", "", "", "", ""},
        {"none", M::None, "", "", "", "none", "none"},
        {" NONE ", M::None, "", "", "", "none", "none"},
        {"http://127.0.0.1:3128", M::Via, "http://127.0.0.1:3128", "", "", "http://127.0.0.1:3128",
         "http://127.0.0.1:3128"},
        {"  HTTP://Proxy.Example:8080/  ", M::Via, "http://proxy.example:8080", "", "", "http://proxy.example:8080",
         "http://proxy.example:8080"},
        {"http://proxy.example", M::Via, "http://proxy.example:80", "", "", "http://proxy.example:80",
         "http://proxy.example:80"},
        {"https://proxy.example", M::Via, "https://proxy.example:443", "", "", "https://proxy.example:443",
         "https://proxy.example:443"},
        {"socks5h://127.0.0.1", M::Via, "socks5h://127.0.0.1:1080", "", "", "socks5h://127.0.0.1:1080",
         "socks5h://127.0.0.1:1080"},
        {"socks5h://[::1]:1080", M::Via, "socks5h://[::1]:1080", "", "", "socks5h://[::1]:1080",
         "socks5h://[::1]:1080"},
        {"http://alice:s3cret@127.0.0.1:3128", M::Via, "http://127.0.0.1:3128", "alice", "s3cret",
         "http://alice@127.0.0.1:3128", "http://alice:***@127.0.0.1:3128"},
        {"http://alice@127.0.0.1:3128", M::Via, "http://127.0.0.1:3128", "alice", "", "http://alice@127.0.0.1:3128",
         "http://alice@127.0.0.1:3128"},
        // Percent-encoded parts are decoded, and encoded again on the way
        // back; an "@" in the password may also stand bare (the last "@"
        // ends the user part).
        {"socks5h://b%40b:p%3Aw%2Fd@h:1", M::Via, "socks5h://h:1", "b@b", "p:w/d", "socks5h://b%40b@h:1",
         "socks5h://b%40b:***@h:1"},
        {"http://u:p@ss@h:2", M::Via, "http://h:2", "u", "p@ss", "http://u@h:2", "http://u:***@h:2"},
        {"http://u:@h:3", M::Via, "http://h:3", "u", "", "http://u@h:3", "http://u@h:3"},
        {"http://h:65535", M::Via, "http://h:65535", "", "", "http://h:65535", "http://h:65535"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parseProxy(c.text);
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(p->mode, c.mode);
        EXPECT_EQ(p->endpoint(), c.endpoint);
        EXPECT_EQ(p->user, c.user);
        EXPECT_EQ(p->password, c.password);
        EXPECT_EQ(p->stored(), c.stored);
        EXPECT_EQ(p->shown(), c.shown);
        // What is stored parses to the same proxy, without the password.
        auto again = parseProxy(p->stored());
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->sameAccount(*p));
        EXPECT_EQ(again->password, "");
    }
}

TEST(ParseProxy, RefusedTexts) {
    struct Case {
        std::string text;
        std::string says;  // the start of the refusal
    };
    Case const cases[] = {
        {"127.0.0.1:3128", "代理地址要以 http://、https:// 或 socks5h:// 开头"},
        {"://h:1", "代理地址要以 http://"},
        {"socks5://127.0.0.1:1080", "请用 socks5h://"},
        {"socks4://127.0.0.1:1080", "不支持的代理类型「socks4」"},
        {"ftp://h:21", "不支持的代理类型「ftp」"},
        {"file:///etc/passwd", "不支持的代理类型「file」"},
        {"javascript://alert(1)", "不支持的代理类型「javascript」"},
        {"a<b>c://h:1", "不支持的代理类型（"},
        {"http://h:1\r\nX-Evil: 1", "代理地址不能含有换行、NUL 等控制字符"},
        {"http://h:1\n", "代理地址不能含有换行"},
        {std::string("http://h:1\0", 11), "代理地址不能含有换行"},
        {"\thttp://h:1", "代理地址不能含有换行"},
        {"http://" + std::string(2000, 'a') + ":1", "代理地址太长"},
        {"http://h:1/path", "代理地址在主机和端口之后不能再有路径"},
        {"http://h:1?x=1", "代理地址在主机和端口之后不能再有路径"},
        {"http://h:1#x", "代理地址在主机和端口之后不能再有路径"},
        {"http://h :1", "代理地址只能由 ASCII 字符组成，不能有空格"},
        {"http://代理.example:1", "代理地址只能由 ASCII 字符组成"},
        {"http://", "代理地址缺少主机"},
        {"http://:8080", "代理地址缺少主机"},
        {"http://h:", "代理地址的端口是空的"},
        {"http://h:0", "代理地址的端口要是 1–65535 的数字"},
        {"http://h:65536", "代理地址的端口要是 1–65535 的数字"},
        {"http://h:123456", "代理地址的端口要是"},
        {"http://h:-1", "代理地址的端口要是"},
        {"http://h:80:81", "代理地址的端口要是"},
        {"http://h!x:1", "代理地址的主机名只能含有字母、数字"},
        {"http://h%2Fx:1", "代理地址的主机名只能含有字母、数字"},
        {"http://[::1:1", "代理地址的 IPv6 主机缺少「]」"},
        {"http://[fe80::1%25eth0]:1", "代理地址的 IPv6 主机写得不对"},
        {"http://[::1]x:1", "代理地址的 IPv6 主机后面只能跟「:端口」"},
        {"http://:pw@h:1", "代理地址有密码却没有用户名"},
        {"http://a%3Ab:pw@h:1", "代理的用户名不能含有冒号"},
        {"http://u:p%0D%0AX:1@h:1", "代理地址的密码含有控制字符"},
        {"http://u%00:p@h:1", "代理地址的用户名含有控制字符"},
        {"http://u:p%zz@h:1", "代理地址的密码里，% 后面要跟两位十六进制数"},
        {"http://u:p%4@h:1", "代理地址的密码里，% 后面要跟两位十六进制数"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parseProxy(c.text);
        ASSERT_FALSE(p);
        std::string const why = p.error().text();
        EXPECT_EQ(why.rfind(c.says, 0), 0u) << why;
    }
}

TEST(ParseProxy, ARefusalNeverRepeatsThePassword) {
    for (std::string const text : {"http://u:Secr3t-pw@h:1/x", "http://u:Secr3t-pw@h:99999", "http://u:Secr3t-pw@h!:1",
                                   "gopher://u:Secr3t-pw@h:1"}) {
        auto p = parseProxy(text);
        ASSERT_FALSE(p) << text;
        EXPECT_EQ(p.error().text().find("Secr3t"), std::string::npos) << p.error().text();
    }
}

}  // namespace
}  // namespace vd
