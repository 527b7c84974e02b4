// The Prometheus text exposition of the node's counters and gauges ("/api/metrics").
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace talvenor::adminapi {

struct Metric {
  std::string name;  // talvenor_..., counters end in "_total"
  std::string help;
  std::string type;  // "counter" or "gauge"
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// Samples of one name must be adjacent; HELP and TYPE are written once per name.
std::string PrometheusText(const std::vector<Metric>& metrics);

}  // namespace talvenor::adminapi
