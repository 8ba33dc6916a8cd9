/*
 * Composes the termination note, leaving only the signal's name to each platform's signalName.
 */
#include "host_link/signals.h"

namespace trelmo {

std::string signalNote(int signo, bool channelClosed) {
  std::string text = "получен сигнал ";
  text += signalName(signo);
  text += channelClosed ? " — канал закрыт, завершаюсь" : " — завершаюсь";
  return text;
}

}  // namespace trelmo
