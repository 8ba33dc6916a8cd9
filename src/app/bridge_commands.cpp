/*
 * Binds each host command's name, help text and field list to a lambda that calls one Bridge
 * operation. A lambda reads its arguments by position in its row's field list and passes the
 * command's id along. The table holds no state of its own: the Bridge arrives as a parameter with
 * each call.
 */
#include "app/bridge_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridge.h"

namespace trelmo {
namespace {

constexpr std::int64_t kDefaultScanSeconds = 8;

std::vector<HostCommand<Bridge>> makeTable() {
  using K = FieldKind;
  return {
      {"scan",
       "reports the paired devices, then searches for nearby ones; ends with scan-done (a scan "
       "refused when none runs ends with its error alone)",
       {{"seconds", K::integer, "how long to search, bounded to 1..30", kDefaultScanSeconds}},
       [](Bridge& b, const CommandArgs& a) { b.scan(a.integer(0), a.id()); }},
      {"stop-scan",
       "stops a running search; its scan-done still comes",
       {},
       [](Bridge& b, const CommandArgs& a) { b.stopScan(a.id()); }},
      {"pair",
       "answers with pair-result; the phone confirms when the channel opens",
       {{"addr", K::text, "the phone's address"}},
       [](Bridge& b, const CommandArgs& a) { b.pair(std::string(a.text(0)), a.id()); }},
      {"connect",
       "opens the robot app's serial channel on the phone; then connected, or error and closed",
       {{"addr", K::text, "the phone's address"},
        {"auto", K::flag, "true when the host reconnects on its own"}},
       [](Bridge& b, const CommandArgs& a) {
         // Indexes count all of the row's fields, whatever their kind: addr is 0 and auto is 1, so
         // the flag is read with flag(1), not flag(0). A field inserted before them shifts both.
         b.connect(std::string(a.text(0)), ConnectOptions::byHost(a.flag(1)), a.id());
       }},
      {"send",
       "writes the bytes to the open channel",
       {{"b64", K::text, "the bytes, standard base64"}},
       [](Bridge& b, const CommandArgs& a) {
         // Bytes the reader decoded on the way, or the text to decode now.
         if (DecodedPayload* bytes = a.decoded())
           b.send(*bytes, a.id());
         else
           b.send(a.text(0), a.id());
       }},
      {"disconnect",
       "ends the current attempt or channel silently",
       {},
       [](Bridge& b, const CommandArgs& a) { b.disconnect(a.id()); }},
      {"status",
       "answers with one status event: adapter, permission, scan, attempt and channel",
       {},
       [](Bridge& b, const CommandArgs& a) { b.status(a.id()); }},
  };
}

}  // namespace

std::span<const HostCommand<Bridge>> bridgeCommands() {
  // Built on the first call and kept until the process exits. The returned span only views this
  // vector, so a non-static table would leave callers with dangling rows.
  static const std::vector<HostCommand<Bridge>> table = makeTable();
  return table;
}

}  // namespace trelmo
