"""The data model's outputs (api_types.h, api_records.h, the converter and
record units, the catalogue, api.json) and the constants of the sarn-consts
library (--consts: the error codes and the alerts)."""

import json

from cpp_text import c_string, int64_literal, unit
from schema import SCALARS, SchemaError


# ---------------------------------------------------------------------------
# Helpers


def rpc_to_string(v):
    """The text the value model prints for the value (rpc::to_string)."""
    kind, x = v
    if kind == "S":
        return f"S({x})"
    if kind == "I":
        return f"I({x})"
    if kind == "F":
        return f"F({x:g})"
    if kind == "B":
        return "B(true)" if x else "B(false)"
    if kind == "E":
        return "[" + ";".join(rpc_to_string(e) for e in x) + "]"
    return "{" + ";".join(f"{k}:{rpc_to_string(e)}" for k, e in x) + "}"


def default_list(v, key=None):
    """The codec::Default initialisers of an RPC value, in pre-order."""
    kind, x = v
    k = f", .key = {c_string(key)}" if key is not None else ""
    if kind == "S":
        return [f"{{.kind = rpc::Kind::String, .text = {c_string(x)}{k}}}"]
    if kind == "I":
        return [f"{{.kind = rpc::Kind::Int, .n = {int64_literal(x)}{k}}}"]
    if kind == "F":
        return [f"{{.kind = rpc::Kind::Float, .f = {float(x)!r}{k}}}"]
    if kind == "B":
        return [f"{{.kind = rpc::Kind::Bool, .n = {1 if x else 0}{k}}}"]
    if kind == "E":
        out = [f"{{.kind = rpc::Kind::Enum, .n = {len(x)}{k}}}"]
        for e in x:
            out += default_list(e)
        return out
    out = [f"{{.kind = rpc::Kind::Dict, .n = {len(x)}{k}}}"]
    for key_text, e in x:
        out += default_list(e, key_text)
    return out


def type_object(t):
    """The name of the codec::Type of a type (the runtime's for scalars and
    references, which all share one)."""
    return "ref_codec" if t.kind == "ref" else f"{t.name}_codec"


def used_codecs(s):
    """The types whose codec::Type the generated code refers to: the parts of
    every container, the type of every field and the parameters and results
    of every method. Scalars and references have the runtime's."""
    used = set()

    def use(t):
        if t is not None and t.kind not in SCALARS and t.kind != "ref":
            used.add(t.name)

    for t in s.containers:
        for part in (t.elem, t.key, t.value):
            use(part)
    for c in s.classes:
        for f in c.fields:
            use(f.type)
        for m in c.methods:
            for p in m.params:
                if isinstance(p, list):
                    for _, t in p:
                        use(t)
                elif p != "session":
                    use(p[1])
            if not isinstance(m.result, str):
                use(m.result)
    return used


def holds_record(t):
    return any(p is not None and p.kind == "record" for p in (t.elem, t.key, t.value))


def container_cpp(t):
    if t.kind in ("set", "list"):
        return f"std::vector<{t.elem.cpp}>"
    if t.kind == "option":
        return f"std::optional<{t.elem.cpp}>"
    return f"std::vector<std::pair<{t.key.cpp}, {t.value.cpp}>>"


def container_codec(t):
    """The bodies of the encoder and decoder of a container type."""
    if t.kind in ("set", "list"):
        e = type_object(t.elem)
        return (f"codec::encode_vector(x, {e})", f"codec::decode_vector<{t.elem.cpp}>(v, {e})")
    if t.kind == "option":
        e = type_object(t.elem)
        return (f"codec::encode_optional(x, {e})", f"codec::decode_optional<{t.elem.cpp}>(v, {e})")
    k, val = type_object(t.key), type_object(t.value)
    rule = "Text" if t.key.kind in ("string", "ref") else "Unmarshalling"
    return (f"codec::encode_map(x, {k}, {val})",
            f"codec::decode_map<{t.key.cpp}, {t.value.cpp}>(v, codec::MapRule::{rule}, {k}, {val})")


def converter_decls(t, codec, by_value=False):
    """The converters of a type, and its codec::Type when `codec`."""
    param = f"{t.name} x" if by_value else f"const {t.name}& x"
    out = [f"rpc::Value {t.enc}({param});", f"{t.name} {t.dec}(const rpc::Value& v);"]
    if codec:
        out.append(f"extern const codec::Type {type_object(t)};")
    return out


def converter_defs(t, enc_body, dec_body, codec, by_value=False, type_def=None):
    param = f"{t.name} x" if by_value else f"const {t.name}& x"
    out = [f"rpc::Value {t.enc}({param}) {{ return {enc_body}; }}",
           f"{t.name} {t.dec}(const rpc::Value& v) {{ return {dec_body}; }}"]
    if codec:
        if type_def is None:
            type_def = f"{{&codec::decode_as<{t.name}, {t.dec}>, &codec::encode_as<{t.name}, {t.enc}>}}"
        out.append(f"const codec::Type {type_object(t)}{type_def};")
    return out


# ---------------------------------------------------------------------------
# The data model


GEN = '"sarn-types/api/gen/{}"'


def types_header(s):
    used = used_codecs(s)
    out = ["// Classes: one tag per class; ref_<Class> refers to an object of it.", "namespace tag {"]
    out += [f"struct {c.name};" for c in s.classes]
    out += ["}  // namespace tag", ""]
    for c in s.classes:
        out.append(f"using ref_{c.name} = ref::t<tag::{c.name}>;")
    out.append("")
    for c in s.classes:
        out += converter_decls(s.types[f"ref_{c.name}"], False)
    out += ["", "// Enumerations: enumerator i travels as the i-th wire name of its table."]
    for e in s.enums.values():
        out.append(f"enum class {e.name} : std::uint8_t {{ {', '.join(e.idents)} }};")
        out.append(f"extern const codec::Enum {e.name}_enum;")
        out += converter_decls(s.types[e.name], e.name in used, by_value=True)
    out += ["", "// Sets, lists, options and maps that hold no record."]
    for t in s.containers:
        if holds_record(t):
            continue
        out.append(f"using {t.name} = {container_cpp(t)};")
        out += converter_decls(t, t.name in used)
    return unit(["<cstdint>", "<optional>", "<string>", "<utility>", "<vector>", "",
                 '"rpc/src/lib/rpc.h"', '"sarn-types/api/ref.h"', '"sarn-types/api/tables.h"',
                 '"sarn-types/api/value.h"'], out, header=True)


def record_order(s):
    """The classes with records in class order, each after the records its
    fields hold."""
    order, seen = [], set()

    def held(t, out):
        if t is None:
            return
        if t.kind == "record":
            out.append(t.cls)
        for part in (t.elem, t.key, t.value):
            held(part, out)

    def visit(c):
        if c.name in seen:
            return
        seen.add(c.name)
        for f in c.fields:
            inner = []
            held(f.type, inner)
            for d in inner:
                visit(d)
        order.append(c)

    for c in s.classes:
        if c.fields:
            visit(c)
    return order


def records_header(s):
    used = used_codecs(s)
    out = []
    for c in record_order(s):
        out.append(f"// Class {c.name}: its record, the record's description and converters.")
        out.append(f"struct {c.record} {{")
        for f in c.fields:
            member = f.type.cpp if f.type.kind in ("string", "int64", "float", "bool") else "api::" + f.type.cpp
            if f.optional:
                member = f"std::optional<{member}>"
            out.append(f"  {member} {f.member}{{}};")
        out.append(f"  bool operator==(const {c.record}&) const = default;")
        out.append("};")
        out.append(f"extern const codec::Record {c.record}_record;")
        out += converter_decls(s.types[c.record], True)
        for name in (f"{c.record}_set", f"{c.record}_option", f"ref_{c.name}_to_{c.record}_map"):
            t = s.types[name]
            out.append(f"using {t.name} = {container_cpp(t)};")
            out += converter_decls(t, t.name in used)
        out.append("")
    return unit(["<optional>", "<string>", "<utility>", "<vector>", "", '"rpc/src/lib/rpc.h"',
                 '"sarn-types/api/tables.h"', GEN.format("api_types.h")], out, header=True)


def enums_unit(s):
    used = used_codecs(s)
    out = ["namespace {"]
    for e in s.enums.values():
        wires = ", ".join(c_string(w) for w in e.wires)
        out.append(f"constexpr std::string_view {e.name}_wire[] = {{{wires}}};")
    out += ["}  // namespace", ""]
    for e in s.enums.values():
        exact = c_string(e.exact) if e.exact else '""'
        out.append(f"const codec::Enum {e.name}_enum{{{c_string(e.name)}, {e.name}_wire, {exact}}};")
        out += converter_defs(
            s.types[e.name], f"codec::encode_enum({e.name}_enum, static_cast<std::size_t>(x))",
            f"static_cast<{e.name}>(codec::decode_enum({e.name}_enum, v))", e.name in used, by_value=True)
        out.append("")
    return unit(["<cstddef>", "<string_view>", "", '"sarn-types/api/codec.h"', GEN.format("api_types.h")], out)


def containers_unit(s, refs):
    """The converters of the references and their sets (refs), or of the
    other containers that hold no record."""
    used = used_codecs(s)
    out = []
    if refs:
        for c in s.classes:
            t = s.types[f"ref_{c.name}"]
            out += converter_defs(t, "codec::encode_text(x.text)", f"codec::ref_of_rpc<tag::{c.name}>(v)", False)
        out.append("")
    for t in s.containers:
        if not holds_record(t) and refs == (t.kind == "set" and t.elem.kind == "ref"):
            out += converter_defs(t, *container_codec(t), t.name in used)
    return unit(['"sarn-types/api/codec.h"', GEN.format("api_types.h")], out)


def record_unit(s, classes):
    used = used_codecs(s)
    out = []
    for c in classes:
        r = c.record
        defaults = [f.absent for f in c.fields if f.absent is not None]
        out.append("namespace {")
        out.append("")
        out.append(f"constexpr codec::Field {r}_fields[] = {{")
        index = 0
        for f in c.fields:
            if f.optional:
                absent = "codec::kOptional"
            elif f.absent is None:
                absent = "codec::kRequired"
            else:
                absent, index = str(index), index + 1
            out.append(f"    codec::field<&{r}::{f.member}>({c_string(f.key)}, {c_string(f.type_text)}, {absent}, "
                       f"{type_object(f.type)}),")
        out.append("};")
        order = sorted(range(len(c.fields)), key=lambda i: c.fields[i].key.encode("utf-8"))
        out.append(f"constexpr std::uint16_t {r}_by_key[] = {{{', '.join(map(str, order))}}};")
        if defaults:
            out.append(f"constexpr codec::Default {r}_default_list[] = {{")
            for d in defaults:
                out += [f"    {line}," for line in default_list(d)]
            out.append("};")
        out.append("")
        out.append(f"std::span<const rpc::Value> {r}_defaults() {{")
        if defaults:
            out.append(f"  static const auto* const values = codec::build_defaults({r}_default_list);")
            out.append("  return *values;")
        else:
            out.append("  return {};")
        out.append("}")
        out.append(f"void decode_{r}(const rpc::Value& v, void* x) {{ codec::decode_record({r}_record, v, x); }}")
        out.append(f"rpc::Value encode_{r}(const void* x) {{ return codec::encode_record({r}_record, x); }}")
        out.append("")
        out.append("}  // namespace")
        out.append("")
        dl = f"{r}_default_list" if defaults else "{}"
        out.append(f"const codec::Record {r}_record{{{c_string(r)}, {c_string(c.name)}, {r}_fields, {r}_by_key, "
                   f"{dl}, {r}_defaults}};")
        out.append(f"const codec::Type {r}_codec{{&decode_{r}, &encode_{r}}};")
        out.append(f"rpc::Value rpc_of_{r}(const {r}& x) {{ return codec::encode_record({r}_record, &x); }}")
        out.append(f"{r} {r}_of_rpc(const rpc::Value& v) {{")
        out.append(f"  {r} x{{}};")
        out.append(f"  codec::decode_record({r}_record, v, &x);")
        out.append("  return x;")
        out.append("}")
        for name in (f"{r}_set", f"{r}_option", f"ref_{c.name}_to_{r}_map"):
            t = s.types[name]
            out += converter_defs(t, *container_codec(t), t.name in used)
        out.append("")
    return unit(["<cstdint>", "<span>", "", '"sarn-types/api/codec.h"', GEN.format("api_records.h")], out)


def catalogue_unit(s):
    out = ["namespace catalogue {", "namespace {", ""]
    out.append("constexpr std::string_view kClasses[] = {")
    out += [f"    {c_string(c.name)}," for c in s.classes]
    out.append("};")
    out.append("")
    out.append("constexpr Enumeration kEnumerations[] = {")
    for e in s.enums.values():
        out.append(f"    {{&{e.name}_enum, [](std::size_t i) {{ return rpc_of_{e.name}(static_cast<{e.name}>(i)); }},")
        out.append(f"     [](const rpc::Value& v) {{ return static_cast<std::size_t>({e.name}_of_rpc(v)); }}}},")
    out.append("};")
    out.append("")
    kinds = {"set": "Kind::Set", "list": "Kind::List", "option": "Kind::Option", "map": "Kind::Map"}
    out.append("constexpr Container kContainers[] = {")
    out += [f"    {{{c_string(t.name)}, {kinds[t.kind]}}}," for t in s.containers]
    out.append("};")
    out.append("")
    recs = record_order(s)
    if recs:
        out.append("constexpr const codec::Record* kRecords[] = {")
        out += [f"    &{c.record}_record," for c in recs]
        out.append("};")
        out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("std::span<const std::string_view> classes() { return kClasses; }")
    out.append("std::span<const Enumeration> enumerations() { return kEnumerations; }")
    out.append("std::span<const Container> containers() { return kContainers; }")
    out.append("std::span<const codec::Record* const> records() { return "
               + ("kRecords" if recs else "{}") + "; }")
    out.append("")
    out.append("}  // namespace catalogue")
    return unit(["<cstddef>", "<span>", "<string_view>", "", '"sarn-types/api/catalogue.h"',
                 GEN.format("api_records.h")], out)


def api_json(s):
    def param(p):
        if p == "session":
            return "session"
        if isinstance(p, list):
            return {"dict": [[k, t.name] for k, t in p]}
        return p[1].name

    def result(r):
        return r if isinstance(r, str) else r.name

    methods = []
    for c in s.classes:
        for m in c.methods:
            methods.append({"wire": f"{c.name}.{m.name}", "params": [param(p) for p in m.params],
                            "result": result(m.result)})
        for m in c.methods:
            if m.is_async:
                methods.append({"wire": f"Async.{c.name}.{m.name}", "params": [param(p) for p in m.params],
                                "result": "ref_task"})
    doc = {
        "enums": {e.name: e.wires for e in s.enums.values()},
        "records": [{"name": c.record,
                     "fields": [{"key": f.key, "type": f.type_text,
                                 "default": None if f.absent is None else rpc_to_string(f.absent)}
                                for f in c.fields]}
                    for c in s.classes if c.fields],
        "methods": methods,
        "errors": [code for code, _ in s.errors],
        "alerts": [[name, prio] for name, prio, _ in s.alerts],
    }
    return json.dumps(doc, indent=1, ensure_ascii=False) + "\n"


def shards(classes, n):
    """The record classes in n groups of about equal field counts."""
    groups = [[] for _ in range(n)]
    sizes = [0] * n
    for c in sorted((c for c in classes if c.fields), key=lambda c: -len(c.fields)):
        i = sizes.index(min(sizes))
        groups[i].append(c)
        sizes[i] += len(c.fields)
    order = {c.name: i for i, c in enumerate(classes)}
    return [sorted(g, key=lambda c: order[c.name]) for g in groups]


def model_outputs(s, record_shards):
    outputs = {
        "api_types.h": types_header(s),
        "api_records.h": records_header(s),
        "api_enums.cpp": enums_unit(s),
        "api_refs.cpp": containers_unit(s, True),
        "api_containers.cpp": containers_unit(s, False),
        "api_catalogue.cpp": catalogue_unit(s),
        "api.json": api_json(s),
    }
    for i, group in enumerate(shards(s.classes, record_shards)):
        outputs[f"api_records_{i}.cpp"] = record_unit(s, group)
    return outputs


# ---------------------------------------------------------------------------
# The constants (--consts): the error codes and the alerts


GEN_CONSTS = '"sarn-consts/gen/{}"'


def errors_header(s):
    out = ["// The error codes, each holding its own text."]
    out += [f"inline constexpr std::string_view {code} = {c_string(code)};" for code, _ in s.errors]
    out += ["", "// Every code above, in this order.", "std::span<const std::string_view> codes();"]
    return unit(["<span>", "<string_view>"], out, header=True, namespace="q4::api_errors")


def errors_unit(s):
    out = ["namespace {", "", "constexpr std::string_view kCodes[] = {"]
    out += [f"    {code}," for code, _ in s.errors]
    out += ["};", "", "}  // namespace", "", "std::span<const std::string_view> codes() { return kCodes; }"]
    return unit([GEN_CONSTS.format("api_errors.h")], out, namespace="q4::api_errors")


def messages_header(s):
    for name, prio, loc in s.alerts:
        if prio is None:
            raise SchemaError(loc, f"alert '{name}' has no priority, which the alert catalogue needs")
    out = ["// The alerts, each the pair that registering it gave."]
    out += [f"inline constexpr Alert {name}{{{c_string(name)}, {int64_literal(prio)}}};" for name, prio, _ in s.alerts]
    out += ["", "// Every alert above, in this order (the order of registration).",
            "std::span<const Alert> catalogue();"]
    return unit(["<span>", "", '"sarn-consts/api_messages.h"'], out, header=True, namespace="q4::api_messages")


def messages_unit(s):
    out = ["namespace {", "", "constexpr Alert kAlerts[] = {"]
    out += [f"    {name}," for name, _, _ in s.alerts]
    out += ["};", "", "}  // namespace", "", "std::span<const Alert> catalogue() { return kAlerts; }"]
    return unit([GEN_CONSTS.format("api_messages.h")], out, namespace="q4::api_messages")


def consts_outputs(s):
    """The sarn-consts library's: Api_errors' codes and Api_messages' alerts."""
    return {
        "api_errors.h": errors_header(s),
        "api_errors.cpp": errors_unit(s),
        "api_messages.h": messages_header(s),
        "api_messages.cpp": messages_unit(s),
    }
