/*
 * Cuts the query off before testing for ".flv", so "/live/test?a=.flv" names live/test in plain
 * mode, while "/live/a.flv.flv" names live/a.flv in FLV mode.
 */
#include "plugins/vistrel/play_target.h"

namespace halvec::vistrel {

PlayTarget ParseTarget(std::string_view target) {
  target = target.substr(0, target.find('?'));
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  PlayTarget t;
  if (target.ends_with(".flv")) {
    target.remove_suffix(4);
    t.FlvMode = true;
  }
  t.StreamPath = std::string(target);
  return t;
}

}  // namespace halvec::vistrel
