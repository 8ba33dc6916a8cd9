/*
 * Turns one 64-bit seed into a whole test run: first a simulated adapter with its phones, then a
 * timed list of steps to play against them. Every random choice comes from a single Draw passed by
 * reference through the helpers, so the order and number of draws are part of what a seed means;
 * adding, dropping or moving one shifts the choices made after it and gives old seeds new
 * scenarios. The world has to be drawn before the steps, because steps name its devices. The text
 * functions draw nothing and only render a finished scenario for the trace and the report.
 */
#include "random_scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <utility>

#include "base/base64.h"

namespace trelmo::testing {
namespace {

// Addresses the worlds draw their devices from.
const std::vector<std::string> kDeviceAddresses = {"a4-c1-38-0f-22-10", "5c-8d-4e-11-90-2a",
                                                   "00-1a-7d-da-71-13"};
// Addresses the host may name besides the world's own: well formed but absent, and
// malformed ones.
const std::vector<std::string> kStrangerAddresses = {"11-22-33-44-55-66", "not-an-address", "",
                                                     "a4-c1-38-0f-22", "A4:C1:38:0F:22:1G"};

constexpr bt::IOReturn kIOReturnError = -536870212;
constexpr bt::IOReturn kIOReturnNotResponding = -536870185;
constexpr bt::IOReturn kPageTimeout = 4;

// Spells an address the other common way, so that the bridge meets one device under two forms:
// "a4-c1-38-0f-22-10" becomes "A4:C1:38:0F:22:10".
std::string upperColonForm(const std::string& address) {
  std::string out = address;
  for (char& c : out) {
    if (c == '-') c = ':';
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, and plain char may be signed.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Gives 1 to maxLength bytes, never none. maxLength must be above 0, since below() takes a
// remainder by it. Each byte is the low 8 bits of a fresh draw, so n bytes use up n + 1 draws.
std::vector<std::uint8_t> randomBytes(Draw& draw, std::size_t maxLength) {
  std::vector<std::uint8_t> bytes(1 + draw.below(maxLength));
  for (auto& b : bytes) b = static_cast<std::uint8_t>(draw.next());
  return bytes;
}

sim::RecordSpec randomRecord(Draw& draw) {
  sim::RecordSpec r;
  static const std::vector<std::string> names = {"VELTORA", "Veltora Robot", "OBEX Object Push",
                                                 "Serial",  "veltora",       "Headset Gateway"};
  // In 15 of 100 records the name stays unset, and then pick() draws nothing either.
  if (draw.percent(85)) r.name = draw.pick(names);
  // Mostly valid channels; sometimes none or a number no RFCOMM channel can have.
  switch (draw.below(8)) {
    case 0:
      break;
    case 1:
      r.rfcommChannel = 0;
      break;
    case 2:
      r.rfcommChannel = 31;
      break;
    default:
      // RFCOMM server channels run from 1 to 30, so the 0 and 31 above sit just outside both ends.
      // Five rolls in eight land here.
      r.rfcommChannel = 1 + static_cast<int>(draw.below(30));
  }
  // Drawn independently of name and channel, so a record may carry the robot's name without the
  // serial port class, or the class under a foreign name.
  r.serialPortClass = draw.percent(40);
  return r;
}

// Seven queries in ten answer; silence, failure and refusal take one in ten each.
sim::QuerySpec randomQuery(Draw& draw) {
  sim::QuerySpec q;
  switch (draw.below(10)) {
    case 0:
      q.kind = sim::QuerySpec::Kind::Silent;
      break;
    case 1:
      q.kind = sim::QuerySpec::Kind::Fail;
      q.status = draw.percent(50) ? kIOReturnError : 0x10;
      break;
    case 2:
      q.kind = sim::QuerySpec::Kind::Refuse;
      // Half of the refusals carry status 0, so kind and status have to be read separately.
      q.status = draw.percent(50) ? kIOReturnError : 0;
      break;
    default:
      q.kind = sim::QuerySpec::Kind::Answer;
  }
  // Drawn for all four kinds, the silent one included, which keeps the number of draws up to here
  // independent of the delay's use.
  q.afterSeconds = draw.seconds(0.05, 14.0);
  if (q.kind == sim::QuerySpec::Kind::Answer) {
    // The flag does not stop records from being drawn: an answer can have noServicesList set and
    // still hold up to three records.
    q.noServicesList = draw.percent(8);
    const std::size_t records = draw.below(4);
    for (std::size_t i = 0; i < records; ++i) q.records.push_back(randomRecord(draw));
  }
  return q;
}

// Five opens in eight succeed. A fail or refuse has status 0, the IOKit success code, in one case
// of five, so the status alone does not tell how the open went.
sim::OpenSpec randomOpen(Draw& draw) {
  sim::OpenSpec o;
  switch (draw.below(8)) {
    case 0:
      o.kind = sim::OpenSpec::Kind::Fail;
      o.status = draw.percent(80) ? kIOReturnError : 0;
      break;
    case 1:
      o.kind = sim::OpenSpec::Kind::Refuse;
      o.status = draw.percent(80) ? kIOReturnError : 0;
      break;
    case 2:
      o.kind = sim::OpenSpec::Kind::Silent;
      break;
    default:
      o.kind = sim::OpenSpec::Kind::Open;
  }
  // One open in five is slow, from 3 up to 70 s, which reaches past the limits of 6 s and 60 s
  // that the test mentions. The condition is drawn first and only the chosen range draws a time.
  o.afterSeconds = draw.percent(80) ? draw.seconds(0.05, 3.0) : draw.seconds(3.0, 70.0);
  return o;
}

sim::DeviceSpec randomDevice(Draw& draw, const std::string& address) {
  sim::DeviceSpec d;
  d.address = address;
  if (draw.percent(80)) d.name = draw.percent(90) ? "Pixel " + std::to_string(draw.below(9)) : "";
  d.classOfDevice = draw.percent(70) ? 0x5a020c : 0;
  d.paired = draw.percent(65);
  d.connected = draw.percent(25);
  // Left unset for 30 devices in 100, which describeWorld prints as "never".
  if (draw.percent(70)) d.foundAfterSeconds = draw.seconds(0.1, 35.0);
  switch (draw.below(6)) {
    case 0:
      d.openConnectionStatus = kPageTimeout;
      break;
    case 1:
      d.openConnectionStatus = 0x0B;
      break;
    default:
      d.openConnectionStatus = 0;
  }
  d.openConnectionSeconds = draw.seconds(0.05, 5.2);
  d.disconnectSeconds = draw.percent(80) ? draw.seconds(0.05, 2.0) : draw.seconds(2.0, 12.0);
  const std::size_t queries = draw.below(4);
  for (std::size_t i = 0; i < queries; ++i) d.queries.push_back(randomQuery(draw));
  d.rejectsStoredPairing = draw.percent(20);
  d.pairsAgainAfterRemove = draw.percent(60);
  d.offersRemove = draw.percent(85);
  d.removeUnpairs = draw.percent(90);
  const std::size_t opens = draw.below(4);
  for (std::size_t i = 0; i < opens; ++i) d.opens.push_back(randomOpen(draw));
  // Three closes in five are confirmed within a second, one takes 1 to 6 s, and one is never
  // confirmed.
  switch (draw.below(5)) {
    case 0:
      d.closeConfirmedAfterSeconds = std::nullopt;
      break;
    case 1:
      d.closeConfirmedAfterSeconds = draw.seconds(1.0, 6.0);
      break;
    default:
      d.closeConfirmedAfterSeconds = draw.seconds(0.01, 1.0);
  }
  // Small MTUs of 1 to 16 bytes force even short payloads to span several of them: 64 bytes at an
  // MTU of 10 need seven pieces. An MTU of 0 comes up in about 5 devices of 100 (1/6 of 30%).
  switch (draw.below(6)) {
    case 0:
      d.mtu = static_cast<std::uint16_t>(1 + draw.below(16));
      break;
    case 1:
      d.mtu = draw.percent(30) ? 0 : 127;
      break;
    default:
      d.mtu = 990;
  }
  d.app = draw.percent(70) ? sim::DeviceSpec::App::Echo : sim::DeviceSpec::App::Silent;
  d.echoAfterSeconds = draw.seconds(0.0, 1.0);
  const std::size_t sends = draw.below(3);
  for (std::size_t i = 0; i < sends; ++i) {
    // The braces fix the order of the two draws: a braced list is evaluated left to right, while
    // plain function arguments may be evaluated in either order and would make a seed depend on
    // the compiler.
    d.sends.push_back({draw.seconds(0.0, 20.0), randomBytes(draw, 40)});
  }
  if (draw.percent(30)) d.phoneClosesAfterSeconds = draw.seconds(0.0, 40.0);
  // Up to two write indexes from 0 to 7, neither sorted nor distinct, so the same index can appear
  // twice.
  const std::size_t failing = draw.below(3);
  for (std::size_t i = 0; i < failing; ++i)
    d.failingWrites.push_back(static_cast<int>(draw.below(8)));
  d.writeFailStatus = kIOReturnNotResponding;
  return d;
}

sim::World randomWorld(Draw& draw) {
  sim::World w;
  sim::AdapterSpec& a = w.adapter;
  a.controllerPresent = draw.percent(92);
  a.poweredOn = draw.percent(88);
  if (draw.percent(25)) {
    double at = 0;
    const std::size_t changes = 1 + draw.below(3);
    for (std::size_t i = 0; i < changes; ++i) {
      // Times add up, so the changes are in time order and at least 0.5 s apart; three changes end
      // at 120 s at the latest. The new state is drawn without looking at the old one, so a change
      // may switch on an adapter that is already on.
      at += draw.seconds(0.5, 40.0);
      a.powerChanges.push_back({at, draw.percent(50)});
    }
  }
  switch (draw.below(10)) {
    case 0:
      a.authorization = bt::kAuthorizationNotDetermined;
      break;
    case 1:
      a.authorization = bt::kAuthorizationRestricted;
      break;
    case 2:
      a.authorization = bt::kAuthorizationDenied;
      break;
    default:
      a.authorization = bt::kAuthorizationAllowed;
  }
  // Drawn whatever the authorization is. Unset in 40 worlds of 100, allowed in 42 and denied in
  // 18.
  if (draw.percent(60)) {
    a.promptAnswer = draw.percent(70) ? bt::kAuthorizationAllowed : bt::kAuthorizationDenied;
  }
  a.promptAnswerAfterSeconds = draw.seconds(0.1, 10.0);
  if (draw.percent(15)) a.computerName = std::nullopt;
  a.inquiryCanBeMade = draw.percent(93);
  a.inquiryStartStatus = draw.percent(8) ? kIOReturnError : 0;
  a.inquiryHonoursLength = draw.percent(80);
  a.reportsCompletionAfterStop = draw.percent(70);

  // Takes the first one to three entries of kDeviceAddresses, so addresses within a world are
  // distinct. The upper bound equals the size of that list and must not outgrow it; the lower
  // bound of 1 is needed because the steps pick from the devices.
  const std::size_t devices = 1 + draw.below(3);
  for (std::size_t i = 0; i < devices; ++i)
    w.devices.push_back(randomDevice(draw, kDeviceAddresses[i]));
  w.unknownPageTimeoutSeconds = draw.seconds(0.5, 5.12);
  return w;
}

// Six addresses in ten name a device as the world spells it, one in ten uses the upper-case colon
// form, and three are strangers. The world must have at least one device.
std::string randomAddress(Draw& draw, const sim::World& world) {
  const std::size_t roll = draw.below(10);
  if (roll < 6) return draw.pick(world.devices).address;
  if (roll < 7) return upperColonForm(draw.pick(world.devices).address);
  return draw.pick(kStrangerAddresses);
}

// Sets `valid` on every path, and to true only for text encoded here from at least one byte.
// play() relies on this when it decodes a payload itself and passes the raw bytes on.
std::string randomBase64(Draw& draw, bool& valid) {
  valid = false;
  switch (draw.below(8)) {
    case 0:
      return "";
    case 1:
      return "@@@@";
    case 2:
      return "aGVsbG8";  // missing its padding
    case 3:
      return "aGVs\nbG8=";
    default: {
      // Up to a few MTUs of the smaller worlds.
      const std::vector<std::uint8_t> bytes = randomBytes(draw, draw.percent(80) ? 64 : 2500);
      valid = true;
      return encodeBase64(bytes.data(), bytes.size());
    }
  }
}

// One roll from 0 to 99 is compared with rising limits, so each operation's share is the gap
// between its limit and the previous one: a connect takes rolls 25 to 51, 27 in 100. To change one
// share, move the limits after it too. Only the fields the operation uses are filled in.
Step randomStep(Draw& draw, const sim::World& world) {
  Step s;
  const std::size_t roll = draw.below(100);
  if (roll < 14) {
    s.op = Step::Op::Scan;
    // Zero and a negative length are in the list on purpose: play() passes the value to the bridge
    // as it is.
    static const std::vector<std::int64_t> lengths = {8, 1, 0, -5, 3, 45, 30, 12};
    s.seconds = draw.pick(lengths);
  } else if (roll < 20) {
    s.op = Step::Op::StopScan;
  } else if (roll < 25) {
    s.op = Step::Op::Pair;
    s.address = randomAddress(draw, world);
  } else if (roll < 52) {
    s.op = Step::Op::Connect;
    s.address = randomAddress(draw, world);
    s.autoReconnect = draw.percent(30);
  } else if (roll < 70) {
    s.op = Step::Op::Send;
    s.base64 = randomBase64(draw, s.validPayload);
  } else if (roll < 80) {
    s.op = Step::Op::Disconnect;
  } else if (roll < 92) {
    s.op = Step::Op::PhoneSends;
    // What the phone does by itself always concerns a device of this world, never a stranger
    // address.
    s.address = draw.pick(world.devices).address;
    s.bytes = randomBytes(draw, 32);
  } else {
    s.op = Step::Op::PhoneCloses;
    s.address = draw.pick(world.devices).address;
  }
  return s;
}

// There is no default label, so compilers can warn when an enumerator is added without a name
// here; "?" is left for values outside the enum.
const char* queryKind(sim::QuerySpec::Kind k) {
  switch (k) {
    case sim::QuerySpec::Kind::Answer:
      return "answer";
    case sim::QuerySpec::Kind::Silent:
      return "silent";
    case sim::QuerySpec::Kind::Fail:
      return "fail";
    case sim::QuerySpec::Kind::Refuse:
      return "refuse";
  }
  return "?";
}

const char* openKind(sim::OpenSpec::Kind k) {
  switch (k) {
    case sim::OpenSpec::Kind::Open:
      return "open";
    case sim::OpenSpec::Kind::Fail:
      return "fail";
    case sim::OpenSpec::Kind::Refuse:
      return "refuse";
    case sim::OpenSpec::Kind::Silent:
      return "silent";
  }
  return "?";
}

}  // namespace

// The state moves by a fixed odd step and wraps modulo 2^64, so it visits every 64-bit value
// before repeating. The shifts and multiplications then scramble a copy; the state itself stays a
// plain counter.
std::uint64_t Draw::next() {
  // splitmix64
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double Draw::seconds(double low, double high) {
  // Rounds rather than truncates, because a difference such as 5.2 - 0.05 may come out just under
  // 5.15 and lose its last hundredth. Both ends can be drawn: for 0.05 to 3.0 there are 295
  // hundredths and 296 outcomes, and a remainder of 100 gives 1.05. `high` must not be below
  // `low`, or the cast to unsigned goes wrong.
  const auto hundredths = static_cast<std::uint64_t>(std::llround((high - low) * 100));
  return low + static_cast<double>(next() % (hundredths + 1)) / 100.0;
}

std::string Step::describe() const {
  std::ostringstream out;
  switch (op) {
    case Op::Scan:
      out << "scan seconds=" << seconds;
      break;
    case Op::StopScan:
      out << "stop-scan";
      break;
    case Op::Pair:
      out << "pair addr=" << address;
      break;
    case Op::Connect:
      out << "connect addr=" << address << " auto=" << (autoReconnect ? "true" : "false");
      break;
    case Op::Send: {
      // Long payloads are cut to 40 characters, with the full length printed after them. A newline
      // is shown as '|', which is not a base64 character, so the step stays on one trace line.
      std::string shown = base64.size() > 40 ? base64.substr(0, 40) + "…" : base64;
      for (char& c : shown)
        if (c == '\n') c = '|';
      out << "send b64=" << shown << " (" << base64.size() << " chars)";
      break;
    }
    case Op::Disconnect:
      out << "disconnect";
      break;
    case Op::PhoneSends:
      out << "[phone " << address << " sends " << bytes.size() << " bytes]";
      break;
    case Op::PhoneCloses:
      out << "[phone " << address << " closes its channel]";
      break;
  }
  return out.str();
}

RandomScenario makeRandomScenario(std::uint64_t seed) {
  RandomScenario scenario;
  scenario.seed = seed;
  // Multiplying by an odd number and adding 1 is one-to-one modulo 2^64, so different seeds always
  // start from different states.
  Draw draw(seed * 0x2545f4914f6cdd1dULL + 1);
  scenario.world = randomWorld(draw);
  const std::size_t steps = 1 + draw.below(14);
  // Running time of the list. It only ever grows or stays, which keeps the steps in time order;
  // from 10 s, a burst roll leaves the next step at 10 s and a pause of 1.5 s puts it at 11.5 s.
  double at = 0;
  for (std::size_t i = 0; i < steps; ++i) {
    // Bursts at the same moment, quick follow-ups, and long pauses that let limits expire.
    switch (draw.below(6)) {
      case 0:
        break;
      case 1:
      case 2:
        at += draw.seconds(0.01, 2.0);
        break;
      case 3:
      case 4:
        at += draw.seconds(2.0, 16.0);
        break;
      default:
        at += draw.seconds(16.0, 75.0);
    }
    Step step = randomStep(draw, scenario.world);
    step.atSeconds = at;
    scenario.steps.push_back(std::move(step));
  }
  return scenario;
}

// Flags print as 0 or 1 and the class of device in decimal, so 0x5a020c reads 5898764. Times
// passed through std::to_string have six decimals (1.500000), while those streamed directly do not
// (1.5).
std::string describeWorld(const sim::World& world) {
  std::ostringstream out;
  const sim::AdapterSpec& a = world.adapter;
  out << "adapter: controller=" << a.controllerPresent << " on=" << a.poweredOn
      << " auth=" << a.authorization
      << " prompt=" << (a.promptAnswer ? std::to_string(*a.promptAnswer) : std::string("none"))
      << "@" << a.promptAnswerAfterSeconds
      << " name=" << (a.computerName ? *a.computerName : "(none)")
      << " inquiry: made=" << a.inquiryCanBeMade << " start=" << a.inquiryStartStatus
      << " honoursLength=" << a.inquiryHonoursLength
      << " completesAfterStop=" << a.reportsCompletionAfterStop << "\n";
  for (const auto& change : a.powerChanges) {
    out << "  power " << (change.on ? "on" : "off") << " at " << change.atSeconds << "\n";
  }
  out << "unknown page timeout " << world.unknownPageTimeoutSeconds << "\n";
  for (const sim::DeviceSpec& d : world.devices) {
    out << "device " << d.address << " name=" << (d.name ? "\"" + *d.name + "\"" : "(none)")
        << " cod=" << d.classOfDevice << " paired=" << d.paired << " connected=" << d.connected
        << " found=" << (d.foundAfterSeconds ? std::to_string(*d.foundAfterSeconds) : "never")
        << " page=" << d.openConnectionStatus << "@" << d.openConnectionSeconds
        << " down=" << d.disconnectSeconds << "\n";
    out << "  stale=" << d.rejectsStoredPairing << " pairsAgain=" << d.pairsAgainAfterRemove
        << " offersRemove=" << d.offersRemove << " removeUnpairs=" << d.removeUnpairs
        << " closeConfirmed="
        << (d.closeConfirmedAfterSeconds ? std::to_string(*d.closeConfirmedAfterSeconds) : "never")
        << " mtu=" << d.mtu << " app=" << (d.app == sim::DeviceSpec::App::Echo ? "echo" : "silent")
        << "@" << d.echoAfterSeconds << " phoneCloses="
        << (d.phoneClosesAfterSeconds ? std::to_string(*d.phoneClosesAfterSeconds) : "never")
        << " failingWrites=";
    for (int i : d.failingWrites) out << i << ",";
    out << "\n";
    for (const sim::QuerySpec& q : d.queries) {
      out << "  query " << queryKind(q.kind) << "@" << q.afterSeconds << " status=" << q.status;
      // Only an answer has records, as randomQuery draws them for no other kind.
      if (q.kind == sim::QuerySpec::Kind::Answer) {
        out << (q.noServicesList ? " no-list" : "") << " records:";
        for (const auto& r : q.records) {
          out << " [" << (r.name ? "\"" + *r.name + "\"" : "(none)")
              << " ch=" << (r.rfcommChannel ? std::to_string(*r.rfcommChannel) : "none")
              << (r.serialPortClass ? " spp" : "") << "]";
        }
      }
      out << "\n";
    }
    for (const sim::OpenSpec& o : d.opens) {
      out << "  open " << openKind(o.kind) << "@" << o.afterSeconds << " status=" << o.status
          << "\n";
    }
    for (const sim::ScriptedSend& s : d.sends) {
      out << "  phone sends " << s.bytes.size() << " bytes " << s.atSeconds << " s after open\n";
    }
  }
  return out.str();
}

}  // namespace trelmo::testing
