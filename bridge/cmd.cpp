/*
 * Decodes one JSON command line into a Cmd without building a tree. decodeCmd rejects bad text,
 * normalizes it, then runs nlohmann's SAX parser with CmdReader, which writes each top-level value
 * into the field its key names as the tokens arrive. Keys are found in kFields by exact and then
 * by case-folded name. A type mismatch is recorded once and parsing continues, so a syntax error
 * later in the line still takes precedence. Depth and skip counters track nesting so that every
 * nested container is skipped except the members array.
 */
#include "bridge/cmd.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "bridge/jsonutil.h"
#include "bridge/text.h"

namespace brimsel::bridge {

namespace {
using njson = nlohmann::json;

// The JSON shape each field accepts; goType names it in error text.
enum class Kind { Text, Int, Bool, Bytes, List };

struct CmdField {
  const char* key;
  Kind kind;
  std::string Cmd::*text = nullptr;  // Kind::Text
  int64_t Cmd::*num = nullptr;       // Kind::Int
};

// Bool, Bytes and List each have one field: On, Key and Members.
const CmdField kFields[] = {
    {"cmd", Kind::Text, &Cmd::CmdName},
    {"conv", Kind::Text, &Cmd::Conv},
    {"text", Kind::Text, &Cmd::Text},
    {"count", Kind::Int, nullptr, &Cmd::Count},
    {"limit", Kind::Int, nullptr, &Cmd::Limit},
    {"before", Kind::Text, &Cmd::Before},
    {"before_time", Kind::Int, nullptr, &Cmd::BeforeT},
    {"tmp_id", Kind::Text, &Cmd::TmpID},
    {"media_id", Kind::Text, &Cmd::MediaID},
    {"path", Kind::Text, &Cmd::Path},
    {"number", Kind::Text, &Cmd::Number},
    {"folder", Kind::Text, &Cmd::Folder},
    {"key", Kind::Bytes},
    {"mime", Kind::Text, &Cmd::Mime},
    {"on", Kind::Bool},
    {"members", Kind::List},
    {"name", Kind::Text, &Cmd::Name},
    {"id", Kind::Text, &Cmd::ID},
    {"emoji", Kind::Text, &Cmd::Emoji},
};

// An exact name is tried before case folding, so an exact entry wins over one that only matches by
// folding. An unknown key gives null, and its value is ignored.
const CmdField* findField(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.key) return &f;
  }
  for (const auto& f : kFields) {
    if (foldEqual(key, f.key)) return &f;
  }
  return nullptr;
}

// Type names as they appear in errors, such as "field count of type int64".
const char* goType(Kind k) {
  switch (k) {
    case Kind::Text: return "string";
    case Kind::Int: return "int64";
    case Kind::Bool: return "bool";
    case Kind::Bytes: return "[]byte";
    case Kind::List: return "[]string";
  }
  return "?";
}

// Streams the line's tokens straight into the record, in the order they come, so that a later
// key wins over an earlier one that names the same field.
class CmdReader : public nlohmann::json_sax<njson> {
 public:
  Cmd cmd;
  Error typeErr;
  std::string parseErr;

  // null takes the isNull path: it leaves the field unchanged, but inside members it adds an empty
  // entry.
  bool null() override { return scalar("null", [] { return true; }, true); }
  bool boolean(bool v) override {
    return scalar("bool", [&] {
      if (field_->kind != Kind::Bool) return false;
      cmd.On = v;
      return true;
    });
  }
  bool number_integer(number_integer_t v) override {
    return scalar("number", [&] {
      if (field_->kind != Kind::Int) return false;
      cmd.*(field_->num) = v;
      return true;
    });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar("number", [&] {
      // An unsigned value above INT64_MAX is a type error rather than being wrapped;
      // 9223372036854775808 for count fails.
      if (field_->kind != Kind::Int || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      cmd.*(field_->num) = static_cast<int64_t>(v);
      return true;
    });
  }
  // Any float, even 3.0, is a type error for every field.
  bool number_float(number_float_t, const string_t&) override {
    return scalar("number", [] { return false; });
  }
  bool string(string_t& v) override {
    // Strings directly inside the members array are appended in order.
    if (skip_ == 0 && depth_ == 2 && inMembers_) {
      cmd.Members.push_back(std::move(v));
      return true;
    }
    return scalar("string", [&] {
      if (field_->kind == Kind::Text) {
        cmd.*(field_->text) = std::move(v);
        return true;
      }
      if (field_->kind == Kind::Bytes) {
        auto b = base64Decode(v);
        if (!b) {
          // Bad base64 is recorded as the error, but parsing goes on so that a later syntax error
          // is still found and reported first.
          noteType(wrap("illegal base64 data in \"key\"", b.error()));
          return true;
        }
        cmd.Key = std::move(*b);
        return true;
      }
      return false;
    });
  }
  bool binary(binary_t&) override { return scalar("binary", [] { return false; }); }

  bool start_object(std::size_t) override { return open("object", false); }
  bool start_array(std::size_t) override { return open("array", true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Only top-level keys select a field; keys in nested or skipped objects leave field_
    // unchanged.
    if (skip_ == 0 && depth_ == 1) field_ = findField(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    parseErr = ex.what();
    // Returning false stops the parse; decodeCmd turns the message into the error.
    return false;
  }

 private:
  void noteType(Error err) {
    // Only the first type error is kept.
    if (!typeErr) typeErr = std::move(err);
  }
  void noteType(std::string_view kind, std::string_view into) {
    if (!typeErr) typeErr = typeError(kind, into);
  }

  // A value that is not a container. assign() stores it into field_, false on a type mismatch.
  template <class F>
  bool scalar(std::string_view kind, F assign, bool isNull = false) {
    if (skip_ > 0) return true;
    // A bare top-level scalar is a type error, except null, which leaves an empty record.
    if (depth_ == 0) {  // the whole line is one plain value
      if (!isNull) noteType(kind, "a command");
      return true;
    }
    if (depth_ == 2 && inMembers_) {
      if (isNull) {
        cmd.Members.emplace_back();
      } else {
        noteType(kind, "field members of type string");
        // A wrong-typed item still takes a slot as an empty string.
        cmd.Members.emplace_back();
      }
      return true;
    }
    // Values of unknown keys and nulls are dropped here.
    if (depth_ != 1 || !field_ || isNull) return true;
    if (!assign()) {
      noteType(kind, fmt::format("field {} of type {}", field_->key, goType(field_->kind)));
    }
    return true;
  }

  bool open(std::string_view kind, bool array) {
    ++depth_;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 1) {
      if (array) {
        noteType(kind, "a command");
        // A top-level array is a type error and is skipped whole.
        skip_ = 1;
      }
      return true;
    }
    if (depth_ == 2 && !inMembers_) {
      if (field_ && field_->kind == Kind::List && array) {
        inMembers_ = true;
        // A later members array replaces the entries of an earlier one.
        cmd.Members.clear();
        return true;
      }
      if (field_) noteType(kind, fmt::format("field {} of type {}", field_->key, goType(field_->kind)));
      // Any other nested value is skipped to its end; under an unknown key this gives no error.
      skip_ = 1;
      return true;
    }
    // A container inside the members list.
    noteType(kind, "field members of type string");
    cmd.Members.emplace_back();
    skip_ = 1;
    return true;
  }

  bool close() {
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (inMembers_ && depth_ == 1) inMembers_ = false;
    return true;
  }

  int depth_ = 0;  // open containers
  int skip_ = 0;   // open containers of a value being skipped
  bool inMembers_ = false;
  const CmdField* field_ = nullptr;
};
}  // namespace

Result<Cmd> decodeCmd(std::string_view line) {
  if (std::string fault = jsonTextFault(line); !fault.empty()) return std::unexpected(Error::make(fault));
  std::string scratch;
  const std::string_view in = normalizeJsonText(line, scratch);
  CmdReader r;
  // The final true makes the parse strict, so data after the object is a parse error.
  const bool ok = njson::sax_parse(in.begin(), in.end(), &r, njson::input_format_t::json, true);
  // Parse errors take precedence over type errors.
  if (!ok || !r.parseErr.empty()) {
    return std::unexpected(Error::make(jsonErrorText(r.parseErr, in)));
  }
  if (r.typeErr) return std::unexpected(r.typeErr);
  return std::move(r.cmd);
}

}  // namespace brimsel::bridge
