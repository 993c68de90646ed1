/*
 * Reads a JSON delivery record into a DeliveredNotification, looking up and type-checking each
 * field separately, so one bad field leaves the others intact.
 */
#include "platform/notifications/NotificationPresenter.h"

namespace platform {
namespace {

std::string textAt(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

DeliveredNotification deliveredNotificationFromRecord(const nlohmann::ordered_json& record) {
  DeliveredNotification out;
  if (!record.is_object()) return out;
  out.identifier = textAt(record, "identifier");
  out.title = textAt(record, "title");
  out.subtitle = textAt(record, "subtitle");
  out.body = textAt(record, "body");
  // Not read through textAt, which would merge the two cases: an empty string here gives a sound
  // holding "", a missing key gives nullopt.
  if (const auto sound = record.find("sound"); sound != record.end() && sound->is_string()) {
    out.sound = sound->get<std::string>();
  }
  out.threadIdentifier = textAt(record, "threadIdentifier");
  out.categoryIdentifier = textAt(record, "categoryIdentifier");
  if (const auto list = record.find("attachments"); list != record.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      const std::string file = textAt(item, "file");
      // An entry without a file is dropped, while one lacking only its identifier or type stays,
      // with that field empty.
      if (file.empty()) continue;
      out.attachments.push_back({textAt(item, "identifier"), file, textAt(item, "type")});
    }
  }
  return out;
}

}  // namespace platform
