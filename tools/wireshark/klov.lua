-- Wireshark dissector for the captures of the klov tool (klov monitor,
-- klov bridge, klov master and klov slave with --pcap FILE).
--
-- The captures have link type 147 (DLT_USER0). Each record is one run of
-- bytes as it crossed the line or port, behind a link header of four bytes:
--
--     byte 0  header version, 1
--     byte 1  direction: 0 a->b, 1 b->a, 2 dev>lnk, 3 lnk>dev, 4 tx, 5 rx,
--             16 to 79 what port 1 to 64 of klov bus put on the bus
--     byte 2  flags: bit 0 set for bytes the line dropped (never received),
--             bit 1 for a note of the command that wrote the capture (its
--             device lost, or open again): UTF-8 text, no bytes of the line
--     byte 3  0
--
-- The runs are framed as a receiver on the line frames them, each direction
-- on its own and the dropped runs apart from the delivered ones: DLE STX
-- starts a body (cutting off one being collected), DLE ETX ends it, DLE DLE
-- is one DLE, a DLE followed by any other byte drops both, and a body is
-- discarded the moment its 258th byte is stored. A packet split across
-- records is reassembled and shown in the record that completes it. Bytes
-- outside a packet are shown as stray, a packet cut off by the next DLE STX
-- as unfinished, an overlong body as discarded.
--
-- Install: copy this file into Wireshark's Lua plugin folder (Help > About
-- Wireshark > Folders: "Personal Lua Plugins" or "Global Lua Plugins"; the
-- klov Debian package puts it into the global one), or load it for one run:
--     wireshark -X lua_script:klov.lua line.pcap
--     tshark -X lua_script:klov.lua -r line.pcap -V

-- One copy only: Wireshark loads its plugin folders first, then the
-- scripts of -X lua_script, and a protocol cannot be registered twice. A
-- second copy says which one is in use and stands back. (Each script has
-- an environment of its own; _G is shared.)
local this_file = (debug.getinfo(1, "S").source or ""):gsub("^@", "")
local loaded_from = rawget(_G, "klov_dissector_file")
if loaded_from then
    io.stderr:write(string.format("klov.lua: the klov dissector of %s is in use; %s is not loaded\n", loaded_from,
        this_file))
    return
end
_G.klov_dissector_file = this_file

local klov = Proto("klov", "klov32 serial line")

local DLE, STX, ETX = 0x10, 0x02, 0x03
-- A receiver drops a body when it has stored this many bytes.
local DISCARDED_BODY = 258
-- The most bytes of an unfinished packet carried to the next record of its
-- direction. A receiver's packet never needs more (258 body bytes, doubled,
-- and the delimiters); only a stream of dropped DLE pairs keeps a packet
-- open longer, and that is shown as unfinished here.
local CARRY_MAX = 65536

local direction_names = {[0] = "a->b", [1] = "b->a", [2] = "dev>lnk", [3] = "lnk>dev", [4] = "tx", [5] = "rx"}
-- Source and destination columns for each direction.
local ends = {
    [0] = {"a", "b"}, [1] = {"b", "a"}, [2] = {"device", "link"}, [3] = {"link", "device"},
    [4] = {"port", "line"}, [5] = {"line", "port"},
}
-- What port N of klov bus put on the bus: code 15 + N.
for port = 1, 64 do
    direction_names[15 + port] = "port " .. port
    ends[15 + port] = {"port " .. port, "bus"}
end
local type_names = {[0] = "init", [1] = "data", [2] = "ack", [3] = "response"}

local f = klov.fields
f.version = ProtoField.uint8("klov.header_version", "Header version")
f.direction = ProtoField.uint8("klov.direction", "Direction", base.DEC, direction_names)
f.lost = ProtoField.bool("klov.lost", "Dropped by the line", 8, {"the far end never received these bytes", "delivered"},
    0x01)
f.is_note = ProtoField.bool("klov.is_note", "Note of the capturing command", 8, nil, 0x02)
f.note = ProtoField.string("klov.note", "Note")
f.kind = ProtoField.string("klov.kind", "Kind")
f.frame = ProtoField.bytes("klov.frame", "Frame")
f.address = ProtoField.uint8("klov.address", "Address")
f.control = ProtoField.uint8("klov.control", "Control byte", base.HEX)
f.type = ProtoField.uint8("klov.type", "Type", base.DEC, type_names)
f.seq = ProtoField.uint8("klov.seq", "Sequence")
f.length = ProtoField.uint16("klov.length", "Payload length")
f.payload = ProtoField.bytes("klov.payload", "Payload")
f.text = ProtoField.string("klov.text", "Payload as text")
f.c0 = ProtoField.uint8("klov.c0", "Check byte C0", base.HEX)
f.c1 = ProtoField.uint8("klov.c1", "Check byte C1", base.HEX)
f.check_ok = ProtoField.bool("klov.check_ok", "Check bytes verified")
f.check = ProtoField.string("klov.check", "Check")
f.stray = ProtoField.bytes("klov.stray", "Stray bytes")
f.unfinished = ProtoField.bytes("klov.unfinished", "Unfinished packet")
f.overlong = ProtoField.bytes("klov.overlong", "Discarded packet")
f.continues = ProtoField.bytes("klov.continues", "Packet continued in a later record")
f.dropped_pair = ProtoField.bytes("klov.dropped_pair", "Dropped DLE pair")
f.begins_in = ProtoField.framenum("klov.begins_in", "Packet begins in frame")
f.continued_in = ProtoField.framenum("klov.continued_in", "Packet continued in frame")

local e = klov.experts
e.check = ProtoExpert.new("klov.check_failed", "Check bytes do not verify", expert.group.CHECKSUM,
    expert.severity.WARN)
e.stray = ProtoExpert.new("klov.stray_bytes", "Bytes outside any packet", expert.group.PROTOCOL,
    expert.severity.NOTE)
e.unfinished = ProtoExpert.new("klov.unfinished_packet", "Packet cut off by the next DLE STX",
    expert.group.MALFORMED, expert.severity.WARN)
e.overlong = ProtoExpert.new("klov.overlong_packet", "Body grew past 257 bytes: a receiver discards it",
    expert.group.MALFORMED, expert.severity.WARN)
e.dropped_pair = ProtoExpert.new("klov.dropped_dle_pair", "DLE followed by a byte other than STX, ETX or DLE",
    expert.group.MALFORMED, expert.severity.WARN)
e.lost = ProtoExpert.new("klov.lost_run", "Bytes the line dropped", expert.group.SEQUENCE, expert.severity.NOTE)
e.note = ProtoExpert.new("klov.note_record", "Note of the capturing command", expert.group.COMMENTS_GROUP,
    expert.severity.CHAT)
e.header = ProtoExpert.new("klov.bad_header", "Unknown link header", expert.group.MALFORMED, expert.severity.ERROR)

-- State of the first pass over a capture, rebuilt when Wireshark dissects
-- the file anew: for each stream (direction, lost) the bytes of the packet
-- still open at the end of its last record, and for each record what was
-- carried into it.
local streams, carried, continued

function klov.init()
    streams = {}
    carried = {}
    continued = {}
end

-- The receiver's test of a body: at least 4 bytes, the byte sum and the
-- Fletcher second sum both multiples of 255.
local function check_body(body)
    if #body < 4 then return "short" end
    local s1, s2 = 0, 0
    for i = 1, #body do
        s1 = (s1 + body[i]) % 255
        s2 = (s2 + s1) % 255
    end
    if s1 ~= 0 then return "bad sum" end
    if s2 ~= 0 then return "bad second sum" end
    return "ok"
end

-- The check bytes a sender computes over address, control byte and payload.
local function expected_check(body)
    local s1, s2 = 0, 0
    for i = 1, #body - 2 do
        s1 = s1 + body[i]
        if s1 >= 255 then s1 = s1 - 255 end
        s2 = s2 + s1
    end
    local t = s2 % 255 + s1
    if t >= 255 then t = t - 255 end
    local c0 = 255 - t
    local u = c0 + s1
    if u >= 255 then u = u - 255 end
    return c0, 255 - u
end

-- Frames the bytes of s (a Lua string), starting outside a packet. The
-- items come in the order of the bytes, with their first and last
-- position (1-based). Returns the items and the position from which the
-- bytes are left for the next record (a packet still open, or a DLE whose
-- meaning the next byte gives), or nil.
local function frame_bytes(s)
    local items = {}
    local n = #s
    local escape, escape_at = false, 0
    local in_packet, packet_at = false, 0
    local body, dropped = {}, {}
    local stray_at = nil

    local function add(item) items[#items + 1] = item end
    local function flush_stray(last)
        if stray_at and last >= stray_at then add({kind = "stray", first = stray_at, last = last}) end
        stray_at = nil
    end
    local function store(b, at)
        body[#body + 1] = b
        if #body >= DISCARDED_BODY then
            add({kind = "overlong", first = packet_at, last = at})
            in_packet, body, dropped = false, {}, {}
        end
    end

    for i = 1, n do
        local b = s:byte(i)
        if not escape then
            if b == DLE then
                escape, escape_at = true, i
            elseif in_packet then
                store(b, i)
            elseif not stray_at then
                stray_at = i
            end
        else
            escape = false
            if b == STX then
                if in_packet then add({kind = "unfinished", first = packet_at, last = escape_at - 1}) end
                flush_stray(escape_at - 1)
                in_packet, packet_at, body, dropped = true, escape_at, {}, {}
            elseif not in_packet then
                -- A DLE pair outside a packet is stray like the bytes around it.
                if not stray_at then stray_at = escape_at end
            elseif b == ETX then
                add({kind = "frame", first = packet_at, last = i, body = body, dropped = dropped})
                in_packet, body, dropped = false, {}, {}
            elseif b == DLE then
                store(DLE, i)
            else
                dropped[#dropped + 1] = escape_at
            end
        end
    end

    local rest = nil
    if in_packet then
        rest = packet_at
    elseif escape then
        rest = escape_at
    end
    flush_stray(rest and rest - 1 or n)
    if rest and n - rest + 1 > CARRY_MAX then
        add({kind = "unfinished", first = rest, last = n, too_long = true})
        rest = nil
    end
    return items, rest
end

local function printable(body, first, last)
    local chars = {}
    for i = first, last do
        local b = body[i]
        chars[#chars + 1] = (b >= 0x20 and b < 0x7F) and string.char(b) or "."
    end
    return table.concat(chars)
end

-- One complete frame under tree: its fields from the body, with the DLE
-- pairs made single (a tab of its own when the wire held doubled DLEs).
local function add_frame(tree, range, item, summary)
    local body = item.body
    local frame = tree:add(f.frame, range)
    frame:add(f.kind, range, "frame")
    local body_range
    if #body > 0 then
        if #body == range:len() - 4 then
            body_range = range:range(2, #body)
        else
            local raw = {}
            for i = 1, #body do raw[i] = string.char(body[i]) end
            body_range = ByteArray.new(table.concat(raw), true):tvb("klov frame body"):range()
        end
    end
    local check = check_body(body)
    local words
    if #body >= 2 then
        local control = body[2]
        local type_code, seq = control % 16, math.floor(control / 16)
        local type_name = type_names[type_code] or ("type " .. type_code)
        frame:add(f.address, body_range:range(0, 1), body[1])
        frame:add(f.control, body_range:range(1, 1), control)
        frame:add(f.type, body_range:range(1, 1), type_code)
        frame:add(f.seq, body_range:range(1, 1), seq)
        words = string.format("%s address %d seq %d", type_name, body[1], seq)
        frame:set_text(string.format("Frame: %s, address %d, sequence %d", type_name, body[1], seq))
    else
        words = string.format("body of %d bytes", #body)
        frame:set_text(string.format("Frame: body of %d bytes, no address or control byte", #body))
    end
    if #body >= 4 then
        local length = #body - 4
        frame:add(f.length, body_range:range(2, length), length)
        if length > 0 then
            frame:add(f.payload, body_range:range(2, length))
            frame:add(f.text, body_range:range(2, length), printable(body, 3, 2 + length))
            words = words .. string.format(" %d byte%s |%s|", length, length == 1 and "" or "s",
                printable(body, 3, 2 + length))
        end
        local c0, c1 = expected_check(body)
        frame:add(f.c0, body_range:range(#body - 2, 1), body[#body - 1]):append_text(
            body[#body - 1] == c0 and "" or string.format(" (a sender computes 0x%02x)", c0))
        frame:add(f.c1, body_range:range(#body - 1, 1), body[#body]):append_text(
            body[#body] == c1 and "" or string.format(" (a sender computes 0x%02x)", c1))
    end
    local ok = check == "ok"
    local check_item = frame:add(f.check_ok, body_range or range, ok)
    frame:add(f.check, body_range or range, check)
    if not ok then
        check_item:add_proto_expert_info(e.check, "Check failed: " .. check)
        words = words .. " [" .. check .. "]"
    end
    for _, at in ipairs(item.dropped) do
        frame:add(f.dropped_pair, range:range(at - item.first, 2)):add_proto_expert_info(e.dropped_pair)
    end
    if #item.dropped > 0 then words = words .. " [dropped pair]" end
    summary[#summary + 1] = words
end

function klov.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "KLOV"
    local root = tree:add(klov, tvb())
    if tvb:len() < 4 or tvb(0, 1):uint() ~= 1 then
        root:add_proto_expert_info(e.header, "Not a klov link header of version 1")
        return
    end
    local code = tvb(1, 1):uint()
    local lost = tvb(2, 1):uint() % 2 == 1
    root:add(f.version, tvb(0, 1))
    root:add(f.direction, tvb(1, 1))
    local lost_item = root:add(f.lost, tvb(2, 1))
    if lost then lost_item:add_proto_expert_info(e.lost) end
    local name = direction_names[code] or ("direction " .. code)
    if math.floor(tvb(2, 1):uint() / 2) % 2 == 1 then
        -- A note (the device lost, or open again): the port's receiver
        -- started afresh, so no packet carries over it.
        root:add(f.is_note, tvb(2, 1))
        local text_range = tvb:len() > 4 and tvb(4) or tvb(0, 0)
        local note = tvb:len() > 4 and text_range:string(ENC_UTF_8) or ""
        root:add(f.note, text_range, note):add_proto_expert_info(e.note, note)
        if carried[pinfo.number] == nil then
            carried[pinfo.number] = {bytes = "", from = nil}
            streams = {}
        end
        root:append_text(", note: " .. note)
        pinfo.cols.info = name .. " note: " .. note
        return
    end
    local ends_of = ends[code]
    if ends_of then
        pinfo.cols.src = ends_of[1]
        pinfo.cols.dst = ends_of[2]
    end

    local number = pinfo.number
    local key = code * 2 + (lost and 1 or 0)
    local run = tvb:len() > 4 and tvb:raw(4, tvb:len() - 4) or ""

    -- What earlier records of this stream left open, taken on the first
    -- pass and kept for later ones.
    local carry = carried[number]
    if carry == nil then
        local open = streams[key]
        carry = open and {bytes = open.bytes, from = open.from} or {bytes = "", from = nil}
        carried[number] = carry
        if open then continued[open.last] = number end
        local all = carry.bytes .. run
        local _, rest = frame_bytes(all)
        if rest then
            -- The open packet began here, or in the record it began in.
            local from = rest > #carry.bytes and number or carry.from
            streams[key] = {bytes = all:sub(rest), from = from, last = number}
        else
            streams[key] = nil
        end
    end

    local data = carry.bytes .. run
    local items, rest = frame_bytes(data)
    local held = #carry.bytes
    local joined = nil
    -- The range of an item: in this record, or in the bytes reassembled
    -- from earlier records and this one when it begins before it.
    local function range_of(first, last)
        if first > held then return tvb:range(4 + first - held - 1, last - first + 1) end
        if not joined then joined = ByteArray.new(data, true):tvb("Reassembled klov packet") end
        return joined:range(first - 1, last - first + 1)
    end

    local summary = {}
    for _, item in ipairs(items) do
        local range = range_of(item.first, item.last)
        if item.first <= held and carry.from then root:add(f.begins_in, carry.from) end
        if item.kind == "frame" then
            add_frame(root, range, item, summary)
        elseif item.kind == "stray" then
            root:add(f.stray, range):add_proto_expert_info(e.stray,
                string.format("%d byte%s outside any packet", range:len(), range:len() == 1 and "" or "s"))
            summary[#summary + 1] = string.format("stray %d byte%s", range:len(), range:len() == 1 and "" or "s")
        elseif item.kind == "unfinished" then
            local unfinished = root:add(f.unfinished, range)
            if item.too_long then
                unfinished:add_proto_expert_info(e.unfinished,
                    "Packet open for more than " .. CARRY_MAX .. " bytes: not reassembled further")
            else
                unfinished:add_proto_expert_info(e.unfinished)
            end
            summary[#summary + 1] = "unfinished packet"
        elseif item.kind == "overlong" then
            root:add(f.overlong, range):add_proto_expert_info(e.overlong)
            summary[#summary + 1] = "discarded packet"
        end
    end
    if rest then
        if rest <= held and carry.from then root:add(f.begins_in, carry.from) end
        local open = root:add(f.continues, range_of(rest, #data))
        local later = continued[number]
        if later then
            open:add(f.continued_in, later)
        else
            open:append_text(" (not finished in the capture so far)")
        end
        summary[#summary + 1] = "packet continues"
    end
    root:append_text(string.format(", %s%s", name, lost and ", dropped by the line" or ""))
    pinfo.cols.info = name .. (lost and " lost " or " ") .. table.concat(summary, "; ")
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, klov)
