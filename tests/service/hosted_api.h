#pragma once

// The service's own answers when nothing is scripted: accounts, sessions,
// conversation history and sync, memories and profile changes, all in
// memory, and an echoing completion stream. Thread-safe.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "scripted_response.h"

namespace kw::service {

class HostedApi {
 public:
  // Answers one request to an "/api/" path (or 404).
  void handle(const httplib::Request& request, httplib::Response& response,
              const Interrupt& interrupt);

  // Forgets every account, session, conversation and memory.
  void reset();

  // Adds memories to the account of `email`; false when there is none.
  bool add_memories(const std::string& email, const std::vector<std::string>& contents);

  // Everything held, for tests to look at: accounts (with passwords), the
  // number of sessions, conversations and memories by e-mail.
  Json snapshot();

 private:
  struct Account {
    std::string id;
    std::string name;
    std::string email;
    std::string password;
    long long created_at = 0;
    std::vector<Json> conversations;  // in upload order, by id
    std::vector<Json> memories;
  };

  using Reply = std::pair<int, Json>;

  Account* signed_in(const httplib::Request& request);  // needs m_mutex
  std::string open_session(const Account& account);     // needs m_mutex
  Json user_json(const Account& account) const;

  Reply sign_in(const httplib::Request& request, httplib::Response& response, bool registering);
  Reply sign_out(const httplib::Request& request, httplib::Response& response);
  Reply with_account(const httplib::Request& request, const Json& body);

  std::mutex m_mutex;
  std::map<std::string, Account> m_accounts;      // by id
  std::map<std::string, std::string> m_sessions;  // token → account id
  long long m_next_id = 1;
};

}  // namespace kw::service
