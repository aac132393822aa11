/*
 * Keeps the installed hand-off and receive side in atomic pointers that start at, and fall back
 * to, do-nothing defaults, so HandOff and Receivers never yield null; ReceiveSideInstalled
 * compares against the default's address.
 */
#include "service/connections/hooks.h"

#include <atomic>

namespace kel::connections {
namespace {

MessageHandOff g_no_hand_off;
ReceiveSide g_no_receivers;
std::atomic<MessageHandOff*> g_hand_off{&g_no_hand_off};
std::atomic<ReceiveSide*> g_receivers{&g_no_receivers};

}  // namespace

MessageHandOff& HandOff() { return *g_hand_off.load(); }
ReceiveSide& Receivers() { return *g_receivers.load(); }
bool ReceiveSideInstalled() { return g_receivers.load() != &g_no_receivers; }

void SetMessageHandOff(MessageHandOff* hand_off) {
  g_hand_off.store(hand_off ? hand_off : &g_no_hand_off);
}
void SetReceiveSide(ReceiveSide* receive_side) {
  g_receivers.store(receive_side ? receive_side : &g_no_receivers);
}

}  // namespace kel::connections
