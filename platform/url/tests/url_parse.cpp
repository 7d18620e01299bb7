// Reads a JSON array of texts on stdin and prints, for each, what the parser makes of it: the href and
// its parts, or null when it refuses the text.
#include <cv/url/url.hpp>

#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>

int main() {
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  nlohmann::json out = nlohmann::json::array();
  for (const auto& text : nlohmann::json::parse(input)) {
    auto u = cv::url::parse(text.get<std::string>());
    if (!u) {
      out.push_back(nullptr);
      continue;
    }
    out.push_back({{"href", u->href()},
                   {"protocol", u->scheme + ":"},
                   {"host", u->host},
                   {"port", u->port ? std::to_string(*u->port) : ""}});
  }
  std::cout << out.dump() << '\n';
}
