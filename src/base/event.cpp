/*
 * Serves sinks that don't override emitData; base64 needs no JSON escaping, hence plainText.
 */
#include "base/event.h"

#include "base/base64.h"

namespace trelmo {

void EventSink::emitData(const std::uint8_t* bytes, std::size_t size) {
  emit(Event("data").plainText("b64", encodeBase64(bytes, size)));
}

}  // namespace trelmo
