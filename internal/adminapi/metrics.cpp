/*
 * Renders samples as Prometheus text in the order given, with a HELP and TYPE header wherever the
 * name changes.
 */
#include "internal/adminapi/metrics.h"

#include <cmath>
#include <cstdio>

namespace talvenor::adminapi {

namespace {

// Quotes are escaped only in label values, which stand between quotes. Each input character is
// handled once, so added backslashes are not escaped again.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    out += std::to_string(static_cast<long long>(v));
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    out += buf;
  }
}

}  // namespace

std::string PrometheusText(const std::vector<Metric>& metrics) {
  std::string out;
  const std::string* last = nullptr;
  for (const Metric& m : metrics) {
    // Compares with the previous sample only, so help and type come from the first of a run.
    if (!last || *last != m.name) {
      out += "# HELP " + m.name + " ";
      AppendEscaped(out, m.help, false);
      out += "\n# TYPE " + m.name + " " + m.type + "\n";
      last = &m.name;
    }
    out += m.name;
    if (!m.labels.empty()) {
      out += '{';
      for (size_t i = 0; i < m.labels.size(); ++i) {
        if (i > 0) out += ',';
        out += m.labels[i].first + "=\"";
        AppendEscaped(out, m.labels[i].second, true);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    AppendValue(out, m.value);
    out += '\n';
  }
  return out;
}

}  // namespace talvenor::adminapi
