/*
 * Builds the server's `Config` from command-line arguments and an optional JSON configuration
 * file. `load_config` first separates `--config` from the other flags and scans them for `--data`
 * to find the default config.json. It then applies the file's keys, then the flags, all through
 * `apply`. Later settings overwrite single values, while `models` and `trusted_proxies` entries
 * accumulate across both sources. Secrets come only from files, never from a flag or a key.
 */
#include "server/config.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"

namespace kw::server {
namespace {

Result<std::string> read_file(const std::string& path) {
  // Binary mode keeps the bytes exactly as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A secret file holds one line; surrounding white space is not part of it.
Result<std::string> read_secret(const std::string& path) {
  auto text = read_file(path);
  if (!text)
    return text;
  // Trims both ends: "  abc \n" becomes "abc".
  std::string secret = *text;
  while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back())))
    secret.pop_back();
  std::size_t start = 0;
  while (start < secret.size() && std::isspace(static_cast<unsigned char>(secret[start])))
    ++start;
  return secret.substr(start);
}

Result<long long> parse_integer(const std::string& text, const std::string& what) {
  long long value = 0;
  // The whole text must parse: "12abc" fails the end check, "-3" parses but fails the sign check,
  // and an out-of-range value sets `error`.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0)
    return fail(what + " must be a whole number, not \"" + text + "\"");
  return value;
}

Result<SecureCookies> parse_secure_cookies(const std::string& word) {
  if (word == "auto")
    return SecureCookies::Auto;
  if (word == "always")
    return SecureCookies::Always;
  if (word == "never")
    return SecureCookies::Never;
  return fail("secure_cookies must be auto, always or never");
}

// Applies one setting by name; file keys and flags share these names
// (flags with dashes, keys with underscores).
Result<void> apply(Config& config, const std::string& key, const Json& value) {
  // These helpers convert `value` only when the chosen key asks for that kind, so each error names
  // the key.
  const auto text = [&]() -> Result<std::string> {
    if (!value.is_string())
      return fail(key + " must be a text");
    return value.get<std::string>();
  };
  const auto number = [&]() -> Result<long long> {
    // JSON integers must be non-negative and floats are rejected. Strings are parsed because flags
    // reach `apply` as JSON strings.
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<long long>() >= 0))
      return value.get<long long>();
    if (value.is_string())
      return parse_integer(value.get<std::string>(), key);
    return fail(key + " must be a whole number");
  };
  const auto milliseconds = [&](std::chrono::milliseconds& out) -> Result<void> {
    auto seconds = number();
    if (!seconds)
      return fail(seconds.error());
    // Settings are given in seconds: "30" becomes 30000 ms.
    out = std::chrono::milliseconds(*seconds * 1000);
    return {};
  };
  if (key == "listen") {
    auto given = text();
    if (!given)
      return fail(given.error());
    auto address = parse_listen_address(*given);
    if (!address)
      return fail(address.error());
    config.listen_host = address->first;
    config.listen_port = address->second;
  } else if (key == "data") {
    auto given = text();
    if (!given)
      return fail(given.error());
    config.data_dir = *given;
  } else if (key == "database") {
    auto given = text();
    if (!given)
      return fail(given.error());
    config.database = *given;
  } else if (key == "upstream") {
    auto given = text();
    if (!given)
      return fail(given.error());
    config.upstream = *given;
  } else if (key == "upstream_key_file") {
    auto path = text();
    if (!path)
      return fail(path.error());
    // The key file is read while the setting is applied, relative to the working directory.
    auto secret = read_secret(*path);
    if (!secret)
      return fail("upstream_key_file: " + secret.error());
    config.upstream_key = *secret;
  } else if (key == "upstream_ca_file") {
    auto path = text();
    if (!path)
      return fail(path.error());
    config.upstream_ca_file = *path;
  } else if (key == "upstream_model") {
    auto given = text();
    if (!given)
      return fail(given.error());
    config.upstream_model = *given;
  } else if (key == "models") {
    if (!value.is_object())
      return fail("models must be an object of app model id to upstream model");
    for (const auto& [id, model] : value.items()) {
      if (!model.is_string())
        return fail("models: the upstream model of " + id + " must be a text");
      // Entries merge into the existing map; a later entry for the same id replaces the earlier
      // one.
      config.models[id] = model.get<std::string>();
    }
  } else if (key == "model") {
    // The flag form of one map entry: --model kavri-5=llama3.2
    auto given = text();
    if (!given)
      return fail(given.error());
    const auto equals = given->find('=');
    // "kavri-5=llama3.2" splits at index 7 into "kavri-5" and "llama3.2". "=x" and "x=" are
    // refused, and splitting at the first '=' lets the model name contain '='.
    if (equals == std::string::npos || equals == 0 || equals + 1 == given->size())
      return fail("--model takes APP_ID=UPSTREAM_MODEL");
    config.models[given->substr(0, equals)] = given->substr(equals + 1);
  } else if (key == "upstream_connect_timeout") {
    return milliseconds(config.upstream_connect_timeout);
  } else if (key == "upstream_start_timeout") {
    return milliseconds(config.upstream_start_timeout);
  } else if (key == "upstream_idle_timeout") {
    return milliseconds(config.upstream_idle_timeout);
  } else if (key == "header_timeout") {
    return milliseconds(config.header_timeout);
  } else if (key == "body_timeout") {
    return milliseconds(config.body_timeout);
  } else if (key == "max_body_bytes") {
    auto given = number();
    if (!given)
      return fail(given.error());
    config.max_body_bytes = static_cast<std::size_t>(*given);
  } else if (key == "session_days") {
    auto given = number();
    if (!given || *given == 0)
      return fail("session_days must be a whole number above 0");
    // Days become seconds: 2 gives 172800. `session_days` and `session_seconds` set the same
    // field, so the one applied last wins.
    config.session_lifetime = std::chrono::seconds(*given * 24 * 3600);
  } else if (key == "session_seconds") {
    auto given = number();
    if (!given || *given == 0)
      return fail("session_seconds must be a whole number above 0");
    config.session_lifetime = std::chrono::seconds(*given);
  } else if (key == "secure_cookies") {
    auto given = text();
    if (!given)
      return fail(given.error());
    auto parsed = parse_secure_cookies(*given);
    if (!parsed)
      return fail(parsed.error());
    config.secure_cookies = *parsed;
  } else if (key == "trusted_proxies") {
    // One address or a list of addresses; either form appends, so file and flags add up.
    if (value.is_string()) {
      config.trusted_proxies.push_back(value.get<std::string>());
    } else if (value.is_array()) {
      for (const Json& item : value) {
        if (!item.is_string())
          return fail("trusted_proxies must be a list of addresses");
        config.trusted_proxies.push_back(item.get<std::string>());
      }
    } else {
      return fail("trusted_proxies must be a list of addresses");
    }
  } else if (key == "io_threads" || key == "storage_threads" ||
             key == "guest_completions_per_hour" || key == "sign_in_failures_per_window") {
    auto given = number();
    if (!given)
      return fail(given.error());
    // One branch for four integer settings. Zero is refused only for the thread counts, and the
    // conditional picks which field receives the value.
    const int count = static_cast<int>(*given);
    if ((key == "io_threads" || key == "storage_threads") && count == 0)
      return fail(key + " must be at least 1");
    (key == "io_threads"                   ? config.io_threads
     : key == "storage_threads"            ? config.storage_threads
     : key == "guest_completions_per_hour" ? config.guest_completions_per_hour
                                           : config.sign_in_failures_per_window) = count;
  } else if (key == "password_strength") {
    auto given = text();
    if (!given || (*given != "interactive" && *given != "moderate"))
      return fail("password_strength must be interactive or moderate");
    config.password_strength = *given;
  } else {
    return fail("unknown setting " + key);
  }
  return {};
}

// "--upstream-key-file" becomes "upstream_key_file"; the caller has checked the leading dashes.
std::string flag_key(std::string flag) {
  flag = flag.substr(2);
  for (char& c : flag) {
    if (c == '-')
      c = '_';
  }
  return flag;
}

}  // namespace

// Prefers `XDG_DATA_HOME`, then `HOME`, then the working directory.
std::string default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::string(xdg) + "/kestrova-server";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/kestrova-server";
}

Result<std::pair<std::string, std::uint16_t>> parse_listen_address(const std::string& text) {
  // Splitting at the last colon allows IPv6 hosts: "[::1]:8787" gives "::1" and 8787. A leading
  // colon, as in ":8787", leaves no host and is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return fail("listen must be HOST:PORT, such as 127.0.0.1:8787");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto port = parse_integer(text.substr(colon + 1), "the port");
  // Port 0 is accepted.
  if (!port || *port > 65535)
    return fail("listen must be HOST:PORT with a port from 0 to 65535");
  return std::make_pair(host, static_cast<std::uint16_t>(*port));
}

std::string usage_text() {
  return "usage: kestrova-server [serve] [--config FILE] [--listen HOST:PORT] [--data DIR]\n"
         "                      [--database postgresql://...] [--upstream URL]\n"
         "                      [--upstream-key-file FILE] [--upstream-model NAME]\n"
         "                      [--model APP_ID=UPSTREAM_MODEL]... [--SETTING VALUE]...\n"
         "       kestrova-server memory add --email EMAIL TEXT [options]\n"
         "       kestrova-server memory remove --email EMAIL ID [options]\n"
         "       kestrova-server memory list --email EMAIL [options]\n"
         "Every setting of the configuration file is also a flag (dashes for underscores).\n";
}

Result<Config> load_config(const std::vector<std::string>& arguments) {
  Config config;
  std::optional<std::string> config_file;
  std::vector<std::pair<std::string, std::string>> flags;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Every flag takes exactly one value; a bare word or a flag with nothing after it fails with
    // the usage text.
    if (!argument.starts_with("--") || i + 1 >= arguments.size())
      return fail("unexpected argument " + argument + "\n" + usage_text());
    const std::string key = flag_key(argument);
    // A key on the command line is refused; it must come from `--upstream-key-file`.
    if (key == "upstream_key")
      return fail("the upstream key is read from a file: use --upstream-key-file");
    if (key == "config")
      config_file = arguments[++i];
    else
      flags.emplace_back(key, arguments[++i]);
  }
  // The data folder decides where the default configuration file is.
  std::string data_dir = default_data_dir();
  // The file has not been read yet, so only a `--data` flag can move the default config.json; the
  // last one given wins.
  for (const auto& [key, value] : flags) {
    if (key == "data")
      data_dir = value;
  }
  // The default file is used only when it exists and no `--config` was given.
  if (!config_file && std::filesystem::exists(data_dir + "/config.json"))
    config_file = data_dir + "/config.json";
  if (config_file) {
    auto text = read_file(*config_file);
    if (!text)
      return fail(text.error());
    const std::optional<Json> parsed = parse_json(*text);
    if (!parsed || !parsed->is_object())
      return fail(*config_file + " is not a JSON object");
    for (const auto& [key, value] : parsed->items()) {
      if (key == "upstream_key")
        return fail(*config_file + ": put the upstream key in a file named by upstream_key_file");
      if (auto applied = apply(config, key, value); !applied)
        return fail(*config_file + ": " + applied.error());
    }
  }
  // Flags are applied after the file, so they override its single-valued settings.
  for (const auto& [key, value] : flags) {
    if (auto applied = apply(config, key, Json(value)); !applied)
      return fail(applied.error());
  }
  // When neither the file nor a flag set `data`, the default folder is used.
  if (config.data_dir.empty())
    config.data_dir = data_dir;
  return config;
}

}  // namespace kw::server
