// The PostgreSQL implementation of `Database`, on libpq.

#include <libpq-fe.h>

#include "server/database.h"

namespace kw::server {
namespace {

// libpq messages end in a newline; trailing newlines and spaces are trimmed so the text fits
// inside larger messages.
std::string last_error(PGconn* connection) {
  std::string text = PQerrorMessage(connection);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// Wraps one libpq connection, which it owns and closes on destruction; every non-null value comes
// back as text.
class PostgresDatabase : public Database {
 public:
  explicit PostgresDatabase(PGconn* connection) : m_connection(connection) {}
  ~PostgresDatabase() override { PQfinish(m_connection); }

  SqlDialect dialect() const override { return SqlDialect::Postgres; }

  Result<std::vector<SqlRow>> query(std::string_view sql,
                                    const std::vector<SqlValue>& parameters) override {
    reconnect_if_broken();
    // texts is sized before the loop, so the c_str pointers taken from it stay valid until the
    // call.
    std::vector<std::string> texts(parameters.size());
    std::vector<const char*> values(parameters.size(), nullptr);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      if (const auto* number = std::get_if<std::int64_t>(&parameters[i])) {
        texts[i] = std::to_string(*number);
        values[i] = texts[i].c_str();
      } else if (const auto* text = std::get_if<std::string>(&parameters[i])) {
        // Strings are passed by pointer without copying. Any other parameter keeps a null pointer,
        // which libpq sends as SQL NULL.
        values[i] = text->c_str();
      }
    }
    const std::string statement(sql);
    // A null type array lets the server infer each parameter's type; result format 0 asks for
    // text.
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(
        PQexecParams(m_connection, statement.c_str(), static_cast<int>(values.size()), nullptr,
                     values.data(), nullptr, nullptr, 0),
        PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
      return fail(last_error(m_connection));
    std::vector<SqlRow> rows;
    const int count = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    for (int r = 0; r < count; ++r) {
      SqlRow row;
      for (int c = 0; c < columns; ++c) {
        // NULL becomes an empty cell; other values are copied by their length, not up to a
        // terminator.
        if (PQgetisnull(result.get(), r, c))
          row.emplace_back();
        else
          row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                       static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Without parameters, PQexec accepts several semicolon-separated statements, which the migration
  // scripts rely on.
  Result<void> execute_script(std::string_view sql) override {
    reconnect_if_broken();
    const std::string text(sql);
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(m_connection, text.c_str()),
                                                          PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
      return fail(last_error(m_connection));
    return {};
  }

  Result<void> begin_write() override { return execute_script("BEGIN"); }

 private:
  // A database restart breaks every pooled connection; the next statement
  // on each tries once to connect again rather than failing for ever.
  void reconnect_if_broken() {
    // PQreset reconnects with the original parameters; if that fails, the statement that follows
    // fails with libpq's message.
    if (PQstatus(m_connection) == CONNECTION_BAD)
      PQreset(m_connection);
  }

  PGconn* m_connection;
};

}  // namespace

Result<std::unique_ptr<Database>> open_postgres(const std::string& url) {
  PGconn* connection = PQconnectdb(url.c_str());
  // A failed connect still returns an object holding the error, so the error is read before
  // PQfinish frees it.
  if (PQstatus(connection) != CONNECTION_OK) {
    std::string error = last_error(connection);
    PQfinish(connection);
    return fail("cannot connect to PostgreSQL: " + error);
  }
  // Notices (such as "relation already exists, skipping") are not errors.
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Database>(std::make_unique<PostgresDatabase>(connection));
}

}  // namespace kw::server
