/*
 * Turns log entries into bytes appended to a caller's string, as one JSON object or as
 * tab-separated console columns. Both encoders hold context_, a string of already encoded pairs
 * that AddFields extends and EncodeEntry splices in, so context fields are encoded once and not
 * per entry. Object places the commas and colons for both, and AppendJSONString does the quoting
 * and escaping. EncodeEntry is const and changes no member, but AddFields rewrites context_
 * without a lock, so the two must not overlap on one encoder. The timestamp helper keeps its state
 * per thread.
 */
#include "varnolt/log/encoder.hpp"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/internal/utf8.hpp"

namespace varnolt::log {

namespace {

// The longest value, -9223372036854775808, takes 20 characters, so the buffer always suffices and
// the error code of to_chars needs no check.
void AppendInt(std::string& out, long long v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void AppendUint(std::string& out, unsigned long long v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Overwrites two characters in place and adds no terminator; 7 becomes "07". `v` must lie in 0 to
// 99, or the first character is no digit.
void AppendTwo(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// Not-a-number and the infinities have no JSON form; they are written as
// the texts "NaN", "+Inf" and "-Inf".
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
  } else {
    // Fixed notation never uses an exponent, so the text can be long: the largest double has 309
    // digits before the point, and tiny ones need over 320 characters. Without a precision,
    // to_chars gives the shortest digits that read back as the same value, so 0.1 stays "0.1".
    char digits[400];
    auto end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed).ptr;
    out.append(digits, end);
  }
}

// One JSON object under construction: "key":value pairs and their
// separators; `spaced` adds a blank after each colon and comma.
class Object {
 public:
  // Writes no braces, so the same class can build a bare run of pairs for context_ or the inside
  // of a whole object.
  Object(std::string& out, bool spaced) : out_(out), spaced_(spaced) {}

  // Leaves `out` right after the colon; the caller must append exactly one encoded value before
  // the next Key or Raw.
  void Key(std::string_view key) {
    if (!first_) out_.append(spaced_ ? ", " : ",");
    first_ = false;
    AppendJSONString(out_, key);
    out_.append(spaced_ ? ": " : ":");
  }
  // Appends already-encoded pairs.
  void Raw(std::string_view pairs) {
    // Returning before the separator matters: an empty run would otherwise leave a comma with no
    // pair behind it.
    if (pairs.empty()) return;
    if (!first_) out_.append(spaced_ ? ", " : ",");
    first_ = false;
    out_.append(pairs);
  }
  void Add(const Field& f) {
    Key(f.key);
    switch (f.type) {
      case Field::Type::String:
        AppendJSONString(out_, f.text);
        break;
      case Field::Type::Int64:
        AppendInt(out_, f.integer);
        break;
      case Field::Type::Uint64:
        // The field stores the unsigned value's bits in a signed integer; the cast restores them,
        // so a stored -1 is written as 18446744073709551615.
        AppendUint(out_, static_cast<std::uint64_t>(f.integer));
        break;
      case Field::Type::Float64:
        AppendFloat(out_, f.number);
        break;
      case Field::Type::Bool:
        out_.append(f.integer ? "true" : "false");
        break;
      case Field::Type::Duration:
        // Nanoseconds become seconds: 1500000000 is written as 1.5.
        AppendFloat(out_, static_cast<double>(f.integer) / 1e9);
        break;
      case Field::Type::Error:
        AppendJSONString(out_, f.error ? std::string_view(f.error->Text()) : "<nil>");
        break;
    }
  }
  void AddAll(std::span<const Field> fields) {
    for (const auto& f : fields) Add(f);
  }
  bool Empty() const { return first_; }

 private:
  std::string& out_;
  bool spaced_;
  bool first_ = true;
};

class JSONEncoder final : public Encoder {
 public:
  explicit JSONEncoder(EncoderConfig config) : config_(std::move(config)) {}

  // The copy owns its own context_, so fields added to either encoder later do not show up in the
  // other.
  std::unique_ptr<Encoder> Clone() const override { return std::make_unique<JSONEncoder>(*this); }

  // Encodes into a separate string first, so that an empty span leaves context_ untouched. Keys
  // are not compared: a key added twice is written twice.
  void AddFields(std::span<const Field> fields) override {
    std::string more;
    Object(more, false).AddAll(fields);
    if (more.empty()) return;
    // The fresh Object wrote no leading separator, so the join is made here: "a":1 and then "b":2
    // give "a":1,"b":2.
    if (!context_.empty()) context_.push_back(',');
    context_.append(more);
  }

  void EncodeEntry(const Entry& entry, std::span<const Field> fields,
                   std::string& out) const override {
    out.push_back('{');
    // `obj` and the lines below write to the same string; Key ends at the colon and the value is
    // then appended directly to `out`.
    Object obj(out, false);
    if (!config_.level_key.empty()) {
      obj.Key(config_.level_key);
      out.push_back('"');
      AppendLevel(out, entry.level, config_.level_style);
      out.push_back('"');
    }
    if (!config_.time_key.empty()) {
      obj.Key(config_.time_key);
      out.push_back('"');
      AppendISO8601(out, entry.time);
      out.push_back('"');
    }
    if (!entry.logger_name.empty() && !config_.name_key.empty()) {
      obj.Key(config_.name_key);
      AppendJSONString(out, entry.logger_name);
    }
    if (entry.caller.defined) {
      if (!config_.caller_key.empty()) {
        obj.Key(config_.caller_key);
        out.push_back('"');
        AppendShortCaller(out, entry.caller);
        out.push_back('"');
      }
      if (!config_.function_key.empty()) {
        obj.Key(config_.function_key);
        AppendJSONString(out, entry.caller.location.function_name());
      }
    }
    if (!config_.message_key.empty()) {
      obj.Key(config_.message_key);
      AppendJSONString(out, entry.message);
    }
    // Raw also marks the object as started, so the call's own fields get their comma when context_
    // came first.
    obj.Raw(context_);
    obj.AddAll(fields);
    if (!entry.stack.empty() && !config_.stacktrace_key.empty()) {
      obj.Key(config_.stacktrace_key);
      AppendJSONString(out, entry.stack);
    }
    out.push_back('}');
    out.append(config_.line_ending);
  }

 private:
  EncoderConfig config_;
  std::string context_;  // encoded pairs of the context fields, without braces
};

// Here the configured keys of the leading columns serve only as switches: an empty one drops its
// column, and the key text itself is not printed.
class ConsoleEncoder final : public Encoder {
 public:
  explicit ConsoleEncoder(EncoderConfig config) : config_(std::move(config)) {}

  std::unique_ptr<Encoder> Clone() const override {
    return std::make_unique<ConsoleEncoder>(*this);
  }

  void AddFields(std::span<const Field> fields) override {
    std::string more;
    Object(more, true).AddAll(fields);
    if (more.empty()) return;
    if (!context_.empty()) context_.append(", ");
    context_.append(more);
  }

  void EncodeEntry(const Entry& entry, std::span<const Field> fields,
                   std::string& out) const override {
    // `out` may already hold earlier bytes, so "first column" is judged against this starting size
    // and not against an empty string. With the time switched off, the level then starts the line
    // without a tab.
    const std::size_t start = out.size();
    auto separate = [&] {
      if (out.size() != start) out.push_back('\t');
    };
    if (!config_.time_key.empty()) {
      AppendISO8601(out, entry.time);
    }
    if (!config_.level_key.empty()) {
      separate();
      AppendLevel(out, entry.level, config_.level_style);
    }
    if (!entry.logger_name.empty() && !config_.name_key.empty()) {
      separate();
      out.append(entry.logger_name);
    }
    if (entry.caller.defined) {
      if (!config_.caller_key.empty()) {
        separate();
        AppendShortCaller(out, entry.caller);
      }
      if (!config_.function_key.empty()) {
        separate();
        out.append(entry.caller.location.function_name());
      }
    }
    if (!config_.message_key.empty()) {
      separate();
      out.append(entry.message);
    }
    if (!context_.empty() || !fields.empty()) {
      separate();
      out.push_back('{');
      // The spacing must match the one AddFields used, since Raw copies context_ as it stands.
      Object obj(out, true);
      obj.Raw(context_);
      obj.AddAll(fields);
      out.push_back('}');
    }
    if (!entry.stack.empty() && !config_.stacktrace_key.empty()) {
      out.push_back('\n');
      out.append(entry.stack);
    }
    out.append(config_.line_ending);
  }

 private:
  EncoderConfig config_;
  std::string context_;  // encoded pairs of the context fields, without braces
};

}  // namespace

std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig config) {
  return std::make_unique<ConsoleEncoder>(std::move(config));
}

std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig config) {
  return std::make_unique<JSONEncoder>(std::move(config));
}

void AppendISO8601(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  long long seconds = ms / 1000;
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
  // seconds 0 and millis -1 become seconds -1 and millis 999, which is 23:59:59.999 UTC of the day
  // before.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  // The calendar part changes once a second; each thread keeps the last one
  // so that the zone lookup runs once per second, not once per entry.
  struct Cache {
    long long seconds = -1;
    // A separate flag is needed because -1 is itself a real second, the last one before 1970.
    bool valid = false;
    char date[20];  // "2006-01-02T15:04:05"
    char zone[6];   // "Z" or "+0100"
    std::size_t zone_size = 0;
  };
  thread_local Cache cache;
  if (!cache.valid || cache.seconds != seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    char* d = cache.date;
    d[0] = static_cast<char>('0' + (year / 1000) % 10);
    d[1] = static_cast<char>('0' + (year / 100) % 10);
    d[2] = static_cast<char>('0' + (year / 10) % 10);
    d[3] = static_cast<char>('0' + year % 10);
    d[4] = '-';
    // tm_mon counts from 0, so January needs the added 1.
    AppendTwo(d + 5, tm.tm_mon + 1);
    d[7] = '-';
    AppendTwo(d + 8, tm.tm_mday);
    d[10] = 'T';
    AppendTwo(d + 11, tm.tm_hour);
    d[13] = ':';
    AppendTwo(d + 14, tm.tm_min);
    d[16] = ':';
    AppendTwo(d + 17, tm.tm_sec);
    long offset = tm.tm_gmtoff;
    // Tests the offset and not the zone's name, so any zone that is at zero offset at that moment
    // gets "Z".
    if (offset == 0) {
      cache.zone[0] = 'Z';
      cache.zone_size = 1;
    } else {
      cache.zone[0] = offset < 0 ? '-' : '+';
      // The sign is already stored, so the digits come from the absolute value: -12600 gives '-',
      // then 3 hours and 30 minutes, "-0330".
      if (offset < 0) offset = -offset;
      AppendTwo(cache.zone + 1, static_cast<int>(offset / 3600));
      AppendTwo(cache.zone + 3, static_cast<int>(offset % 3600 / 60));
      cache.zone_size = 5;
    }
    cache.seconds = seconds;
    cache.valid = true;
  }
  // Neither cached array is terminated, so both are appended with explicit lengths.
  out.append(cache.date, 19);
  // Built for each call, outside the cache, because entries within one second differ here; 7 ms
  // gives ".007".
  char frac[4] = {'.', static_cast<char>('0' + millis / 100),
                  static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10)};
  out.append(frac, 4);
  out.append(cache.zone, cache.zone_size);
}

// Adds no quotes; the JSON encoder puts them around the call itself.
void AppendLevel(std::string& out, Level level, LevelStyle style) {
  switch (style) {
    case LevelStyle::Lowercase:
      out.append(LevelWord(level, false));
      return;
    case LevelStyle::Capital:
      out.append(LevelWord(level, true));
      return;
    case LevelStyle::CapitalColor: {
      std::string_view colour = "31";  // red: error and everything above
      switch (level) {
        case Level::Debug:
          colour = "35";
          break;  // magenta
        case Level::Info:
          colour = "34";
          break;  // blue
        case Level::Warn:
          colour = "33";
          break;  // yellow
        default:
          break;
      }
      out.append("\x1b[").append(colour).append("m");
      out.append(LevelWord(level, true));
      // Resets the colour so that the columns after the level are not tinted.
      out.append("\x1b[0m");
      return;
    }
  }
}

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // Copies a whole run of plain ASCII with one append. The inner loop's stop test must remain
    // the exact opposite of this condition, so that the byte it stops at is handled by a branch
    // below.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      std::size_t j = i + 1;
      while (j < text.size()) {
        auto d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          ascii::AppendHexByte(out, c);
      }
      continue;
    }
    auto [rune, size] = utf8::Decode(text.substr(i));
    // Size 0 marks a malformed sequence. Skipping a single byte lets decoding resume at the next
    // one, so each rejected byte yields its own replacement and the valid text after it survives.
    if (size == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // Valid multi-byte characters are copied unescaped, as JSON allows raw UTF-8 inside strings.
    out.append(text.substr(i, size));
    i += size;
  }
  out.push_back('"');
}

}  // namespace varnolt::log
