#pragma once

#include <string>
#include <vector>

#include "handler/uHandlerContext.h"
#include "handler/uMQTTReqHandler.h"

namespace dorv {

// The handler chain, in the order requests are offered to it. A publish goes to
// the first handler whose pattern takes it, so a handler with a broader pattern
// must come after those it would shadow. TLastValuesHandler stays last: it never
// passes a message on, so a handler placed after it would receive nothing.
const std::vector<THandlerEntry>& RequestHandlerTable();

// Which entries of the table a chain holds.
enum class TChainPart {
  All,        // one process alone: every entry but the report watch
  Shareable,  // the units of a shared process beside the first: the shareable entries
  First,      // the first unit of a shared process: those, the heartbeats and the report watch
  Led,        // the led connection of the leader: the led entries
};

// Whether a chain of pPart holds an entry of pRole.
bool ChainHolds(TChainPart pPart, TEntryRole pRole);

// Creates the handlers of pTable that pPart takes, in order, and links each to
// the previous one; pHead receives the first. The filters of shareable entries are given
// pFilterPrefix in front (empty: the filters as they are). When a handler
// cannot be created the error propagates and the part of the chain built so
// far stays in pHead.
void BuildRequestChain(const THandlerContext& pContext, IMQTTReqHandlerPtr& pHead,
                       const std::string& pFilterPrefix = "",
                       const std::vector<THandlerEntry>& pTable = RequestHandlerTable(),
                       TChainPart pPart = TChainPart::All);

}  // namespace dorv
