"""The management-API client's outputs (--client): class records, method
tables and the test sweep."""

from cpp_text import c_string, unit
from model_output import GEN, type_object
from schema import cpp_ident

CLIENT_GEN = '"sarn-client/gen/{}"'


def client_arg(t):
    """The C++ parameter type of a method argument of type t."""
    if t == "session" or t.kind in ("string", "ref", "datetime"):
        return "text"
    if t.kind in ("int64", "float", "bool"):
        return t.cpp
    if t.kind == "enum":
        return f"api::{t.name}"
    return f"const api::{t.cpp}&"


def client_arg_codec(t):
    if t == "session" or t.kind in ("string", "ref"):
        return "&text_type"
    if t.kind == "datetime":
        return "&datetime_text_type"
    return f"&api::{type_object(t)}"


def client_result(r):
    if r == "none":
        return "Unit"
    if r == "raw":
        return "rpc::Value"
    if r.kind in ("int64", "float", "bool"):
        return r.cpp
    return "std::string" if r.kind == "string" else f"api::{r.cpp}"


def client_result_codec(r):
    if r == "none":
        return "nullptr"
    if r == "raw":
        return "&raw_type"
    return f"&api::{type_object(r)}"


def type_text(t):
    return t if isinstance(t, str) else t.name


class Entry:
    """One method value of a class record: a wire method, or create_from_record."""

    def __init__(self, name, wire, args, result, from_record=None):
        self.name, self.wire, self.args, self.result, self.from_record = name, wire, args, result, from_record


def client_entries(s, c):
    """The entries of class c: its synchronous methods in record order,
    create_from_record, then the Async twins and their create_from_record.
    Returns (entries, number of synchronous ones)."""
    task = s.types["ref_task"]
    rec_args = None
    if c.from_record is not None:
        rec_args = [(None, "session"), (None, s.types[c.record])]
    sync = [Entry(m.name, f"{c.name}.{m.name}", m.args(), m.result) for m in c.methods]
    if rec_args:
        sync.append(Entry("create_from_record", f"{c.name}.create", rec_args, c.create.result, "sync"))
    asyn = [Entry(m.name, f"Async.{c.name}.{m.name}", m.args(), task) for m in c.methods if m.is_async]
    if rec_args and c.create.is_async:
        asyn.append(Entry("create_from_record", f"Async.{c.name}.create", rec_args, task, "async"))
    return sync + asyn, len(sync)


def client_shards(s, n):
    groups = [[] for _ in range(n)]
    sizes = [0] * n
    for c in sorted((c for c in s.classes if c.methods), key=lambda c: -len(c.methods)):
        i = sizes.index(min(sizes))
        groups[i].append(c)
        sizes[i] += len(c.methods)
    order = {c.name: i for i, c in enumerate(s.classes)}
    return [sorted(g, key=lambda c: order[c.name]) for g in groups]


def client_records_header(s):
    out = ["namespace detail {"]
    for c in s.classes:
        if c.methods:
            entries, _ = client_entries(s, c)
            out.append(f"extern const method_entry {c.name}_methods[{len(entries)}];")
    out += ["}  // namespace detail", ""]

    def record(c, entries, ns):
        out = ["template <class IO>", f"struct {c.name} {{"]
        if entries:
            out += ["  template <class R, class... A>", "  using m = method<IO, R, A...>;", ""]
        for i, e in entries:
            sig = ", ".join([client_result(e.result)] + [client_arg(t) for _, t in e.args])
            out.append(f"  m<{sig}> {cpp_ident(e.name)}{{&detail::{c.name}_methods[{i}]}};")
        out.append("};")
        return out

    out += ["// The class records: one method value per method of the class, in the", "// class's order.",
            "namespace records {", ""]
    for c in s.classes:
        entries, n_sync = client_entries(s, c) if c.methods else ([], 0)
        out += record(c, list(enumerate(entries))[:n_sync], "records") + [""]
    out += ["}  // namespace records", "",
            "// The Async class records: the \"Async.\" twins in the order of the class record.",
            "namespace async_records {", ""]
    for c in s.classes:
        if c.name == "auth":
            continue
        entries, n_sync = client_entries(s, c) if c.methods else ([], 0)
        out += record(c, list(enumerate(entries))[n_sync:], "async_records") + [""]
    out += ["}  // namespace async_records", ""]
    out += ["// The record of Async class records: one per class but auth, in class order.",
            "template <class IO>", "struct async_t {"]
    out += [f"  async_records::{c.name}<IO> {c.member};" for c in s.classes if c.name != "auth"]
    out += ["};", ""]
    out += ["// The client record over IO (client.h).", "template <class IO>", "struct client_t {",
            "  bind_fn<IO> bind;", "  return_fn<IO> return_;", "  rpc_wrapper_fn<IO> rpc_wrapper;",
            "  async_t<IO> Async;"]
    out += [f"  records::{c.name}<IO> {c.member};" for c in s.classes]
    out += ["};"]
    return unit(["<cstdint>", "<string>", "", '"base/result.h"', '"rpc/src/lib/rpc.h"', '"sarn-client/io.h"',
                 '"sarn-client/method.h"', GEN.format("api_records.h")], out, header=True, namespace="q4::client")


def client_methods_unit(s, classes):
    params, out_params = {}, []

    def param_array(e):
        items = [(client_arg_codec(t), key or "", type_text(t)) for key, t in e.args]
        text = ", ".join(f"{{{codec}, {c_string(key)}, {c_string(name)}}}" for codec, key, name in items)
        if text not in params:
            params[text] = f"kParams{len(params)}"
            out_params.append(f"constexpr param {params[text]}[] = {{{text}}};")
        return params[text]

    body = []
    for c in classes:
        entries, n_sync = client_entries(s, c)
        fields = None
        lines = []
        for i, e in enumerate(entries):
            frm = "nullptr"
            if e.from_record:
                create = next(j for j, x in enumerate(entries) if x.name == "create" and
                              (j < n_sync) == (e.from_record == "sync"))
                if fields is None:
                    fields = f"k{c.name}_create_fields"
                    body.append(f"constexpr std::uint16_t {fields}[] = {{{', '.join(map(str, c.from_record))}}};")
                frm = f"&k{c.name}_from_{e.from_record}"
                body.append(f"constexpr from_record k{c.name}_from_{e.from_record}{{&{c.name}_methods[{create}], "
                            f"&api::{c.record}_record, {fields}}};")
            lines.append(f"    {{{c_string(e.wire)}, {c_string(e.name)}, {param_array(e)}, "
                         f"{client_result_codec(e.result)}, {c_string(type_text(e.result))}, {frm}}},")
        body.append("")
        body.append(f"constinit const method_entry {c.name}_methods[{len(entries)}] = {{")
        body += lines
        body += ["};", ""]
    out = ["namespace {", ""] + out_params + [""] + ["}  // namespace", ""] + body
    return unit(["<cstdint>", "", '"sarn-client/method.h"', CLIENT_GEN.format("client_records.h"),
                 GEN.format("api_records.h"), '"sarn-types/api/tables.h"'], out, namespace="q4::client::detail")


def client_catalogue_unit(s):
    out = ["namespace {", "", "constexpr class_methods kClasses[] = {"]
    for c in s.classes:
        if c.methods:
            entries, n_sync = client_entries(s, c)
            arr = f"{c.name}_methods"
            out.append(f"    {{{c_string(c.name)}, {{{arr}, {n_sync}}}, {{{arr} + {n_sync}, "
                       f"{len(entries) - n_sync}}}}},")
        else:
            out.append(f"    {{{c_string(c.name)}, {{}}, {{}}}},")
    out += ["};", "", "}  // namespace", "", "std::span<const class_methods> catalogue() { return kClasses; }"]
    return unit(['"sarn-client/catalogue.h"', CLIENT_GEN.format("client_records.h")], out,
                namespace="q4::client::detail")


def client_sweep_unit(s, classes):
    out = []
    for c in classes:
        entries, n_sync = client_entries(s, c)
        out += [f"TEST(ClientSweep, {c.name}) {{", "  static const SweepRow rows[] = {"]
        for i, e in enumerate(entries):
            m = f"Client.{c.member}" if i < n_sync else f"Client.Async.{c.member}"
            m += f".{cpp_ident(e.name)}"
            out.append(f"      {{&{m}, &sweep_one<decltype({m})>, {c_string(e.wire)}}},")
        out += ["  };", f"  sweep_class({c_string(c.name)}, rows);", "}", ""]
    return unit(['"sarn-client/test/sweep.h"', "", "<gtest/gtest.h>"], out, namespace="q4::client::testing")


def client_outputs(s, shards):
    outputs = {
        "client_records.h": client_records_header(s),
        "client_catalogue.cpp": client_catalogue_unit(s),
    }
    for i, group in enumerate(client_shards(s, shards)):
        outputs[f"client_methods_{i}.cpp"] = client_methods_unit(s, group)
        outputs[f"client_sweep_{i}.cpp"] = client_sweep_unit(s, group)
    return outputs
