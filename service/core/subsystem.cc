/*
 * Drives the life cycle over a list kept in start order: Start marks in started_ each subsystem it
 * starts, and Flush, Hourly, Stop and Close act only on marked ones, the last two walking the list
 * backwards so shutdown mirrors start-up.
 */
#include "service/core/subsystem.h"

#include <utility>

namespace kel::core {

SubsystemSet::SubsystemSet(SubsystemList list)
    : list_(std::move(list)), started_(list_.size(), false) {}

const Subsystem* SubsystemSet::OutOfOrder() const {
  // Each entry is compared with the one before it, so a list of zero or one entries is in order.
  for (size_t i = 1; i < list_.size(); ++i)
    if (list_[i]->Step() < list_[i - 1]->Step()) return list_[i].get();
  return nullptr;
}

bool SubsystemSet::Start(StartStep step, const StartContext& context) {
  for (size_t i = 0; i < list_.size(); ++i) {
    Subsystem& s = *list_[i];
    if (s.Step() != step || !s.Wanted(context)) continue;
    if (!s.Start(context)) return false;
    started_[i] = true;
  }
  return true;
}

void SubsystemSet::Flush() {
  for (size_t i = 0; i < list_.size(); ++i)
    if (started_[i]) list_[i]->Flush();
}

void SubsystemSet::Hourly() {
  for (size_t i = 0; i < list_.size(); ++i)
    if (started_[i]) list_[i]->Hourly();
}

void SubsystemSet::Stop() {
  // i-- > 0 tests before it decrements, so an empty list makes no pass and index 0 comes last.
  for (size_t i = list_.size(); i-- > 0;)
    if (started_[i]) list_[i]->Stop();
}

void SubsystemSet::Close(StartStep step) {
  for (size_t i = list_.size(); i-- > 0;)
    if (started_[i] && list_[i]->Step() == step) list_[i]->Close();
}

}  // namespace kel::core
