/*
 * Gives both key types their text form, order and equality. Order and equality look at the same
 * fields, so two keys are equal exactly when neither sorts first, which keeps map look-ups
 * consistent with ==.
 */
#include "orvChannel/appKey.h"

namespace ORVChannel {

std::string AppKey::ToString() const { return std::to_string(appType) + " : " + std::to_string(instance); }

bool operator<(const AppKey &a, const AppKey &b) {
  if (a.appType != b.appType) {
    return a.appType < b.appType;
  }
  return a.instance < b.instance;
}

bool operator==(const AppKey &a, const AppKey &b) { return a.appType == b.appType && a.instance == b.instance; }

std::string ControllerKey::ToString() const { return address + ":" + std::to_string(instance); }

bool operator<(const ControllerKey &a, const ControllerKey &b) {
  int c = a.address.compare(b.address);
  if (c != 0) {
    return c < 0;
  }
  return a.instance < b.instance;
}

bool operator==(const ControllerKey &a, const ControllerKey &b) {
  return a.address == b.address && a.instance == b.instance;
}

}  // namespace ORVChannel
