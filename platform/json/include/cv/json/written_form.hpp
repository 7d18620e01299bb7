#pragma once
// Writing compact JSON text piece by piece, and checking without building a value that stored
// text is already in the compact writer's form, so that it can be copied into a reply unchanged
// (a large reply is then written without parsing and re-writing every stored value).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cv::json {

// The compact writer's pieces: a quoted string (bytes that are not UTF-8 as U+FFFD) and a number
// (json::format_double's form, "null" when not finite).
void append_string(std::string& out, std::string_view s);
void append_number(std::string& out, double d);

// Reads text from the start, accepting only what `dump` writes for the value it holds once read
// back: no blanks; the writer's escapes and no others; numbers in the writer's form; members of
// every object in ascending byte order of their names, each name once. Text the reader would take
// but the writer would write differently is refused, as is anything the reader would refuse.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : text_(text) {}

  // Exactly these bytes next (punctuation and member names in a fixed order).
  bool literal(std::string_view bytes);
  // One value of any kind.
  bool value();
  // An object; with `strings_only`, every member's value is a string.
  bool object(bool strings_only = false);
  // An array whose elements are all objects.
  bool array_of_objects();
  bool at_end() const { return pos_ == text_.size(); }

 private:
  bool value_at(int depth);
  bool object_at(int depth, bool strings_only);
  bool array_at(int depth, bool objects_only);
  // A string; with `decoded`, its content is stored there (member names are compared decoded).
  bool string(std::string* decoded);
  bool number();
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::string> names_;  // per nesting level: the last member name, reused between objects
};

}  // namespace cv::json
