// The libraries' own messages, switched off for the whole process.
#ifndef ORVEX_CONTROL_QUIET_DEPENDENCIES_H
#define ORVEX_CONTROL_QUIET_DEPENDENCIES_H

namespace orvex {

// Neither the toolkit's warnings nor GDCM's (and its codecs' complaints,
// which it reports through them) reach the host's console: what a call has
// to say it says itself. Process-wide and left off, as every entry point
// calls it first.
void Quiet_Dependencies();

}  // namespace orvex

#endif  // ORVEX_CONTROL_QUIET_DEPENDENCIES_H
