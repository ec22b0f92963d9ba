#include "common/secrets.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tolvane {
namespace {

bool in_word(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '-' || u == '_' ||
         u >= 0x80;
}

// Whether `form` at [at, at + length) of `text` may be hidden: anywhere when the secret is long, else only alone.
// A cut text ends the token at its cut.
bool hides_at(std::string_view text, std::size_t at, std::size_t length, std::string_view form, bool long_secret) {
  if (long_secret) return true;
  const bool open_before = at == 0 || !in_word(text[at - 1]) || !in_word(form.front());
  const bool open_after = at + length == text.size() || !in_word(text[at + length]) || !in_word(form.back());
  return open_before && open_after;
}

}  // namespace

std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets, bool cut) {
  struct Form {
    std::string text;
    bool long_secret;
  };
  std::vector<Form> forms;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    const bool long_secret = secret.size() >= secret_hidden_anywhere;
    forms.push_back({secret, long_secret});
    if (auto escaped = escape_for_log(secret); escaped != secret) forms.push_back({std::move(escaped), long_secret});
  }
  if (forms.empty()) return std::string(text);
  // The longest first, so that a secret that begins another is not hidden instead of it.
  std::sort(forms.begin(), forms.end(), [](const Form& a, const Form& b) { return a.text.size() > b.text.size(); });
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    const auto hit = std::find_if(forms.begin(), forms.end(), [&](const Form& f) {
      if (rest.starts_with(f.text)) return hides_at(text, at, f.text.size(), f.text, f.long_secret);
      // A cut line may end inside a secret.
      return cut && std::string_view(f.text).starts_with(rest) &&
             hides_at(text, at, rest.size(), f.text, f.long_secret);
    });
    if (hit == forms.end()) {
      out += text[at++];
      continue;
    }
    out += hidden_mark;
    at += std::min(hit->text.size(), rest.size());
  }
  return out;
}

}  // namespace tolvane
