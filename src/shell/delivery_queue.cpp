#include "shell/delivery_queue.h"

#include <glib.h>

namespace kw {

struct DeliveryQueue::Shared {
  Flush flush;
  GMainContext* context;
  std::mutex mutex;
  std::vector<std::string> items;  // guarded by mutex
  bool scheduled = false;          // guarded by mutex
  bool closed = false;             // guarded by mutex

  ~Shared() { g_main_context_unref(context); }
};

DeliveryQueue::DeliveryQueue(Flush flush, GMainContext* context)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->flush = std::move(flush);
  m_shared->context = context != nullptr ? g_main_context_ref(context)
                                         : g_main_context_ref(g_main_context_default());
}

DeliveryQueue::~DeliveryQueue() {
  std::lock_guard lock(m_shared->mutex);
  m_shared->closed = true;
  m_shared->items.clear();
}

void DeliveryQueue::push(std::string item) {
  std::lock_guard lock(m_shared->mutex);
  if (m_shared->closed)
    return;
  m_shared->items.push_back(std::move(item));
  if (m_shared->scheduled)
    return;
  m_shared->scheduled = true;
  // An idle source rather than g_main_context_invoke: invoke runs at once
  // when called on the main thread, which would let a push made during a
  // flush overtake the rest of the batch being flushed.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &DeliveryQueue::drain, new std::shared_ptr<Shared>(m_shared),
                        [](void* shared) { delete static_cast<std::shared_ptr<Shared>*>(shared); });
  g_source_attach(source, m_shared->context);
  g_source_unref(source);
}

int DeliveryQueue::drain(void* data) {
  Shared& shared = **static_cast<std::shared_ptr<Shared>*>(data);
  std::vector<std::string> batch;
  {
    std::lock_guard lock(shared.mutex);
    shared.scheduled = false;
    if (shared.closed)
      return G_SOURCE_REMOVE;
    batch.swap(shared.items);
  }
  if (!batch.empty())
    shared.flush(std::move(batch));
  return G_SOURCE_REMOVE;
}

}  // namespace kw
