// Cases and expected results from numpy reference scripts beside the tests
// (kel_math/fit_reference.py, ...); each runs once per program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct ReferenceCase {
  std::string name;
  std::string fit;
  std::map<std::string, double> params;
  std::vector<double> samples;
  std::map<std::string, double> expect;

  double param(const std::string& key) const { return params.at(key); }
  double want(const std::string& key) const { return expect.at(key); }
  int code() const { return int(want("code")); }
};

// strtod, not stod: the far tails of a profile are subnormal, which stod rejects.
inline double toDouble(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

inline std::map<std::string, double> parseKeyValues(std::istringstream& in) {
  std::map<std::string, double> out;
  std::string token;
  while (in >> token) {
    const auto eq = token.find('=');
    if (eq != std::string::npos) out[token.substr(0, eq)] = toDouble(token.substr(eq + 1));
  }
  return out;
}

// script: its path below tests/.
inline std::vector<ReferenceCase> loadReferenceCases(const std::string& script) {
  const std::string cmd =
      std::string(OSTRO_PYTHON) + " " + OSTRO_SOURCE_DIR + "/tests/" + script;
  std::vector<ReferenceCase> cases;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return cases;
  std::string text;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, got);
  if (pclose(pipe) != 0) return cases;  // a failed script must not pass as "no cases"

  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "CASE") {
      ReferenceCase c;
      in >> c.name >> c.fit;
      c.params = parseKeyValues(in);
      cases.push_back(c);
    } else if (tag == "SAMPLES" && !cases.empty()) {
      std::string v;
      while (in >> v) cases.back().samples.push_back(toDouble(v));
    } else if (tag == "EXPECT" && !cases.empty()) {
      cases.back().expect = parseKeyValues(in);
    }
  }
  return cases;
}

// Cases of one fit kind; empty (and the caller fails) when the script did not run.
inline std::vector<ReferenceCase> referenceCases(const std::string& fit) {
  static const std::vector<ReferenceCase> all = loadReferenceCases("kel_math/fit_reference.py");
  std::vector<ReferenceCase> out;
  for (const auto& c : all)
    if (c.fit == fit) out.push_back(c);
  return out;
}

inline std::vector<ReferenceCase> padReferenceCases() {
  static const std::vector<ReferenceCase> all = loadReferenceCases("kel_math/pad_reference.py");
  return all;
}
