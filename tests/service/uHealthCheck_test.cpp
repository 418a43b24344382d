#include "service/uHealthCheck.h"

#include <gtest/gtest.h>

using dorv::HealthCheckLine;

// What the check prints of a library's text: one line, and no password even if the text held one.
TEST(HealthCheckLine, OneLineWithoutSecrets) {
  struct Case {
    const char* text;
    std::vector<std::string> secrets;
    const char* line;
  };
  const Case cases[] = {
      {"connection to server at \"db\", port 5432 failed: Connection refused\n\tIs the server "
       "running on that host and accepting TCP/IP connections?\n",
       {"pw"},
       "connection to server at \"db\", port 5432 failed: Connection refused Is the server "
       "running on that host and accepting TCP/IP connections?"},
      {"login pa55pa55 refused for pa55", {"pa55"}, "login ****** refused for ***"},
      {"user=admin password=S3cr3t! host=x", {"", "S3cr3t!"}, "user=admin password=*** host=x"},
      {"a ** b", {"*"}, "a ****** b"},
      {"  \r\n  ", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HealthCheckLine(c.text, c.secrets), c.line) << c.text;
}
