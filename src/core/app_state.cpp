/*
 * Constructs the shared state record by moving each part in.
 */
#include "core/app_state.h"

namespace kw {

// checkpoints is given this->data_dir, the member, because the parameter has already been moved
// from; data_dir is declared first, so it is set by then.
AppState::AppState(std::string data_dir, std::shared_ptr<HttpClient> client, Settings settings,
                   Session session, Workspaces workspaces)
    : data_dir(std::move(data_dir)),
      client(std::move(client)),
      settings(std::move(settings)),
      session(std::move(session)),
      workspaces(std::move(workspaces)),
      checkpoints(this->data_dir) {}

}  // namespace kw
