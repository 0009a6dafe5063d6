/*
 * Builds a request head from an HTTP version and a list of Host fields, and checks the verdict of
 * HostAccepted on it. Each row runs as a test of its own, so one failure does not hide the others.
 */
#include "http/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::http {
namespace {

struct HostCase {
  // Becomes part of the test name, so it must be unique and hold only characters that GoogleTest
  // allows there.
  std::string name;
  // Ten times the major version plus the minor, as Beast encodes it: 11 is HTTP/1.1.
  int version;
  std::vector<std::string> hosts;  // the Host fields, in order
  bool accepted;
};

class HostAcceptedTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostAcceptedTest, FollowsRfc9112) {
  const HostCase& c = GetParam();
  boost::beast::http::request_header<> head;
  head.version(c.version);
  // insert keeps earlier fields of the same name, where set would replace them, so Twice really
  // carries two Host fields.
  for (const std::string& host : c.hosts) head.insert(boost::beast::http::field::host, host);
  EXPECT_EQ(HostAccepted(head), c.accepted);
}

// HTTP/1.0 lifts only the need for a Host: none passes, but two or a malformed one are still
// refused.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostAcceptedTest,
    ::testing::Values(
        HostCase{"Name", 11, {"example.org"}, true},
        HostCase{"NameAndPort", 11, {"example.org:9108"}, true},
        HostCase{"EmptyPort", 11, {"example.org:"}, true},
        HostCase{"Ipv4AndPort", 11, {"127.0.0.1:9108"}, true},
        HostCase{"Ipv6Literal", 11, {"[::1]"}, true},
        HostCase{"Ipv6LiteralAndPort", 11, {"[2001:db8::1]:9108"}, true},
        HostCase{"PercentEscape", 11, {"ex%41mple"}, true},
        HostCase{"SubDelims", 11, {"a!$&'()*+,;=b"}, true},
        // A target without an authority comes with an empty Host (RFC 9110 7.2).
        HostCase{"Empty", 11, {""}, true}, HostCase{"Missing", 11, {}, false},
        HostCase{"Twice", 11, {"a", "a"}, false}, HostCase{"Slash", 11, {"a/b"}, false},
        HostCase{"Space", 11, {"a b"}, false}, HostCase{"At", 11, {"user@host"}, false},
        HostCase{"PortNotANumber", 11, {"host:http"}, false},
        HostCase{"TwoColons", 11, {"a:1:2"}, false}, HostCase{"BareIpv6", 11, {"::1"}, false},
        HostCase{"UnclosedBracket", 11, {"[::1"}, false},
        HostCase{"TextAfterBracket", 11, {"[::1]x"}, false},
        HostCase{"EmptyBrackets", 11, {"[]"}, false},
        HostCase{"BrokenPercentEscape", 11, {"a%4"}, false},
        HostCase{"Http10WithoutHost", 10, {}, true}, HostCase{"Http10Twice", 10, {"a", "b"}, false},
        HostCase{"Http10Invalid", 10, {"a/b"}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::http
