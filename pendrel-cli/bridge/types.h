#pragma once
// pendrel-cli's names for the bridge's frames and records (defined once, for the hub too, in
// common/bridge_wire.h), and the pseudo events its client adds.

#include "common/bridge_wire.h"

namespace pcli::bridge {

using common::Json;
using common::wire::ACPPermissionRespondParams;
using common::wire::DecodeEvent;
using common::wire::DecodeGetQueueResp;
using common::wire::DecodeResponse;
using common::wire::DecodeSendInputResp;
using common::wire::DecodeTerminalHistoryResult;
using common::wire::DecodeTopic;
using common::wire::DecodeTopicDetailResp;
using common::wire::DecodeTopicList;
using common::wire::EncodeRequest;
using common::wire::EncodeTopic;
using common::wire::Event;
using common::wire::FrameMembers;
using common::wire::GetACPHistoryParams;
using common::wire::GetQueueResp;
using common::wire::ResizeTerminalParams;
using common::wire::RPCRequest;
using common::wire::RPCResponse;
using common::wire::SendInputParams;
using common::wire::SendInputResp;
using common::wire::SwitchToolParams;
using common::wire::TerminalHistoryResult;
using common::wire::Topic;
using common::wire::TopicDetailCurrentTurn;
using common::wire::TopicDetailLastCompletedTurn;
using common::wire::TopicDetailResp;
using common::wire::TopicParams;

// Pseudo events of the client, carrying only event: the connection was lost, or came back.
inline constexpr const char* kDisconnected = "_disconnected";
inline constexpr const char* kReconnected = "_reconnected";

}  // namespace pcli::bridge
