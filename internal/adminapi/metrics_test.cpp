/*
 * Checks the complete text of a small exposition, so order, spacing and line ends count too.
 */
#include "internal/adminapi/metrics.h"

#include <gtest/gtest.h>

namespace talvenor::adminapi {
namespace {

// Two samples share one header. The label with a quote, a backslash and a newline must stay on one
// line, the HELP backslash is doubled, and 1.5 keeps its fraction.
TEST(PrometheusTextTest, GroupsSamplesUnderOneHeaderAndEscapesLabels) {
  const std::vector<Metric> metrics = {
      {"talvenor_send_refusals_total", "Refused sends.", "counter", {{"reason", "pow"}}, 2},
      {"talvenor_send_refusals_total", "Refused sends.", "counter", {{"reason", "a\"b\\c\nd"}}, 1},
      {"talvenor_resident_memory_bytes", "Resident set\\size.", "gauge", {}, 1.5},
  };
  EXPECT_EQ(PrometheusText(metrics),
            "# HELP talvenor_send_refusals_total Refused sends.\n"
            "# TYPE talvenor_send_refusals_total counter\n"
            "talvenor_send_refusals_total{reason=\"pow\"} 2\n"
            "talvenor_send_refusals_total{reason=\"a\\\"b\\\\c\\nd\"} 1\n"
            "# HELP talvenor_resident_memory_bytes Resident set\\\\size.\n"
            "# TYPE talvenor_resident_memory_bytes gauge\n"
            "talvenor_resident_memory_bytes 1.5\n");
}

}  // namespace
}  // namespace talvenor::adminapi
