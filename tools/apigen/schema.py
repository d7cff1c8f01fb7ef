"""The schema reader and its checks: reads the schema files (grammar:
sarn-types/schema/README.md) into a Schema, the classes, enumerations,
containers, records, methods, error codes and alerts the outputs are written
from. A malformed or inconsistent schema raises SchemaError, whose text is
"<file>:<line>: <message>".
"""

import json
import os
import re

SCALARS = ("string", "int64", "float", "bool", "datetime")
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
CONSTANT = re.compile(r"^[A-Z][A-Z0-9_]*$")  # an error code or alert name
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
MAX_ARGS = 64  # the arguments a client method may take after the rpc function

CPP_KEYWORDS = frozenset("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if import inline int long module mutable namespace new
noexcept not not_eq nullptr operator or or_eq private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile wchar_t while xor xor_eq
""".split())


class SchemaError(Exception):
    def __init__(self, loc, message):
        super().__init__(f"{loc}: {message}")


class Loc:
    def __init__(self, path, line):
        self.path, self.line = path, line

    def __str__(self):
        return f"{self.path}:{self.line}"


# ---------------------------------------------------------------------------
# Lines and words


def strip_comment(text):
    """The line without its comment ('#' outside double quotes)."""
    quoted = escaped = False
    for i, c in enumerate(text):
        if escaped:
            escaped = False
        elif c == "\\" and quoted:
            escaped = True
        elif c == '"':
            quoted = not quoted
        elif c == "#" and not quoted:
            return text[:i]
    return text


def words(text, loc):
    """Blank-separated words as (text, start, quoted); a quoted word keeps
    blanks and takes the escapes \\" and \\\\."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text[i].isspace():
            i += 1
            continue
        start = i
        if text[i] == '"':
            i += 1
            value = []
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    i += 1
                value.append(text[i])
                i += 1
            if i >= n:
                raise SchemaError(loc, "unterminated quoted text")
            i += 1
            out.append(("".join(value), start, True))
        else:
            while i < n and not text[i].isspace():
                i += 1
            out.append((text[start:i], start, False))
    return out


# ---------------------------------------------------------------------------
# The model


class Type:
    """A type of the data model. kind: a scalar name, 'ref', 'enum', 'record',
    'set', 'list', 'option' or 'map'."""

    def __init__(self, name, kind, **parts):
        self.name, self.kind = name, kind
        self.cls = parts.get("cls")
        self.enum = parts.get("enum")
        self.elem = parts.get("elem")
        self.key = parts.get("key")
        self.value = parts.get("value")

    @property
    def cpp(self):
        """The C++ spelling inside namespace q4::api."""
        return {"string": "std::string", "int64": "std::int64_t", "float": "double", "bool": "bool",
                "datetime": "datetime"}.get(self.kind, self.name)

    @property
    def enc(self):
        return f"rpc_of_{self.name}"

    @property
    def dec(self):
        return f"{self.name}_of_rpc"


class Enum:
    def __init__(self, name, wires, exact, loc):
        self.name, self.wires, self.exact, self.loc = name, wires, exact, loc
        self.idents = []


class Field:
    def __init__(self, key, type_, optional, absent, loc):
        self.key, self.type, self.optional, self.absent, self.loc = key, type_, optional, absent, loc

    @property
    def type_text(self):
        return self.type.name + (" option" if self.optional else "")

    @property
    def member(self):
        return cpp_ident(self.key)


class Method:
    def __init__(self, name, params, result, is_async, loc):
        self.name, self.params, self.result, self.is_async, self.loc = name, params, result, is_async, loc

    @property
    def dict_param(self):
        """The create Dict's (key, type) pairs, or None."""
        for p in self.params:
            if isinstance(p, list):
                return p
        return None

    def args(self):
        """The arguments after the rpc function as (key or None, type or
        'session'): a Dict's members are one argument each."""
        out = []
        for p in self.params:
            if p == "session":
                out.append((None, "session"))
            elif isinstance(p, list):
                out += [(k, t) for k, t in p]
            else:
                out.append((None, p[1]))
        return out


class Class:
    def __init__(self, name, loc):
        self.name, self.loc = name, loc
        self.fields, self.methods = [], []
        # create_from_record: the fields of the record that `create` takes,
        # in the order of its Dict, or None.
        self.from_record = None

    @property
    def member(self):
        """The class record's name in the client record ("VM", "Host_cpu")."""
        return self.name[0].upper() + self.name[1:]

    @property
    def create(self):
        return next((m for m in self.methods if m.name == "create"), None)

    @property
    def record(self):
        return self.name[0].lower() + self.name[1:] + "_t"


def ascii_lower(text):
    """A to Z folded to a to z, as the enumeration rule folds."""
    return text.translate(ASCII_LOWER)


ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def cpp_ident(name):
    return name + "_" if name in CPP_KEYWORDS else name


def enum_ident(wire):
    ident = re.sub(r"[^A-Za-z0-9_]", "_", wire)
    if not ident or ident[0].isdigit():
        ident = "_" + ident
    return cpp_ident(ident)


class Schema:
    def __init__(self):
        self.classes, self.class_by_name = [], {}
        self.enums = {}
        self.types = {name: Type(name, name) for name in SCALARS}
        self.type_loc = {}  # type name -> where it was declared
        self.explicit = {}  # container name -> (kind, loc)
        self.listed = []  # explicit containers, inner ones first
        self.derived = []  # containers that classes, enumerations and records bring
        self.resolving = set()
        self.containers = []  # every container Type, explicit first then derived
        self.errors, self.alerts = [], []

    # -- reading

    def read(self, paths):
        items = []
        for path in paths:
            with open(path, encoding="utf-8") as f:
                for number, raw in enumerate(f, 1):
                    text = strip_comment(raw.rstrip("\n"))
                    loc = Loc(path, number)
                    ws = words(text, loc)
                    if ws:
                        items.append((loc, text, ws))
        handlers = {"class": self.read_class, "enum": self.read_enum, "set": self.read_container,
                    "list": self.read_container, "option": self.read_container, "map": self.read_container,
                    "error": self.read_error, "alert": self.read_alert}
        later = []
        for loc, text, ws in items:
            head = ws[0][0]
            if ws[0][2]:
                raise SchemaError(loc, "a line begins with a keyword, not a quoted text")
            if head in ("field", "method", "getters"):
                later.append((loc, text, ws))
            elif head in handlers:
                handlers[head](loc, text, ws)
            else:
                raise SchemaError(loc, f"unknown keyword '{head}'")
        self.declare_types()
        for loc, text, ws in later:
            cls = self.class_of_file(loc)
            if ws[0][0] == "field":
                self.read_field(cls, loc, text, ws)
        for cls in self.classes:
            if cls.fields:
                self.declare_record(cls)
        self.resolve_containers()
        self.check_fields()
        for loc, text, ws in later:
            if ws[0][0] == "method":
                self.read_method(self.class_of_file(loc), loc, text, ws)
            elif ws[0][0] == "getters":
                self.read_getters(self.class_of_file(loc), loc, ws)
        for cls in self.classes:
            self.check_methods(cls)
        self.check_names()

    def check_names(self):
        """Every name the C++ declares in namespace q4::api is declared once."""
        names = {}

        def claim(name, t):
            if name in names:
                raise SchemaError(self.type_loc[t.name], f"the C++ name '{name}' of type '{t.name}' is already "
                                                         f"that of type '{names[name]}'")
            names[name] = t.name

        names["ref_codec"] = "references"
        for t in self.types.values():
            if t.kind in SCALARS:
                names[f"{t.name}_codec"] = t.name
                continue
            for n in (t.name, t.enc, t.dec) + (() if t.kind == "ref" else (f"{t.name}_codec",)):
                claim(n, t)
            if t.kind == "enum":
                claim(f"{t.name}_enum", t)
            if t.kind == "record":
                claim(f"{t.name}_record", t)

    def declare(self, type_, loc, what):
        if type_.name in self.types:
            raise SchemaError(loc, f"duplicate type name '{type_.name}' ({what}; already {self.origin(type_.name)})")
        self.types[type_.name] = type_
        self.type_loc[type_.name] = loc
        return type_

    def origin(self, name):
        return f"declared at {self.type_loc[name]}" if name in self.type_loc else "a built-in type"

    def read_class(self, loc, text, ws):
        if len(ws) != 2 or not IDENT.match(ws[1][0]):
            raise SchemaError(loc, "expected 'class <Class>'")
        name = ws[1][0]
        if name in self.class_by_name:
            raise SchemaError(loc, f"duplicate class '{name}' (first at {self.class_by_name[name].loc})")
        cls = Class(name, loc)
        self.classes.append(cls)
        self.class_by_name[name] = cls

    def read_enum(self, loc, text, ws):
        if len(ws) < 3 or not IDENT.match(ws[1][0]):
            raise SchemaError(loc, "expected 'enum <name> [exact \"<failure>\"] <wire name>...'")
        name, rest, exact = ws[1][0], ws[2:], None
        if name in self.enums:
            raise SchemaError(loc, f"duplicate enumeration '{name}' (first at {self.enums[name].loc})")
        if rest[0][0] == "exact" and not rest[0][2]:
            if len(rest) < 3 or not rest[1][2] or not rest[1][0]:
                raise SchemaError(loc, "expected 'exact \"<failure message>\"' followed by wire names")
            exact, rest = rest[1][0], rest[2:]
        wires = [w for w, _, _ in rest]
        seen = {}
        for wire in wires:
            if not wire:
                raise SchemaError(loc, f"empty wire name in enumeration '{name}'")
            folded = wire if exact else ascii_lower(wire)
            if folded in seen:
                how = "is repeated" if seen[folded] == wire else f"and '{seen[folded]}' differ only in case"
                raise SchemaError(loc, f"wire name '{wire}' {how} in enumeration '{name}'")
            seen[folded] = wire
        if len(wires) > 255:
            raise SchemaError(loc, f"enumeration '{name}' has more than 255 values")
        e = Enum(name, wires, exact, loc)
        idents = {}
        for wire in wires:
            ident = enum_ident(wire)
            if ident in idents:
                raise SchemaError(loc, f"wire names '{idents[ident]}' and '{wire}' of enumeration '{name}' "
                                       f"make the same identifier '{ident}'")
            idents[ident] = wire
            e.idents.append(ident)
        self.enums[name] = e

    def read_container(self, loc, text, ws):
        kind = ws[0][0]
        if len(ws) != 2 or not IDENT.match(ws[1][0]):
            raise SchemaError(loc, f"expected '{kind} <name>'")
        name = ws[1][0]
        if not name.endswith("_" + kind):
            raise SchemaError(loc, f"the name of a {kind} type ends in '_{kind}': '{name}'")
        if name in self.explicit:
            raise SchemaError(loc, f"duplicate type name '{name}' (first at {self.explicit[name][1]})")
        self.explicit[name] = (kind, loc)

    def read_error(self, loc, text, ws):
        if len(ws) != 2:
            raise SchemaError(loc, "expected 'error <CODE>'")
        code = ws[1][0]
        if not CONSTANT.match(code):
            raise SchemaError(loc, f"error code '{code}' is not upper-case letters, digits and underscores")
        if any(code == c for c, _ in self.errors):
            raise SchemaError(loc, f"duplicate error code '{code}'")
        self.errors.append((code, loc))

    def read_alert(self, loc, text, ws):
        if len(ws) != 3:
            raise SchemaError(loc, "expected 'alert <name> <priority | none>'")
        name, prio = ws[1][0], ws[2][0]
        if not CONSTANT.match(name):
            raise SchemaError(loc, f"alert name '{name}' is not upper-case letters, digits and underscores")
        if any(name == n for n, _, _ in self.alerts):
            raise SchemaError(loc, f"duplicate alert '{name}'")
        if prio == "none":
            priority = None
        elif re.fullmatch(r"-?[0-9]+", prio):
            priority = int(prio)
        else:
            raise SchemaError(loc, f"alert priority '{prio}' is neither an integer nor 'none'")
        if priority is not None and not INT64_MIN <= priority <= INT64_MAX:
            raise SchemaError(loc, f"alert priority '{prio}' is out of the range of int64")
        self.alerts.append((name, priority, loc))

    def class_of_file(self, loc):
        stem = os.path.splitext(os.path.basename(loc.path))[0]
        if stem not in self.class_by_name:
            raise SchemaError(loc, f"fields and methods belong in a file named after their class; "
                                   f"'{stem}' names no class")
        return self.class_by_name[stem]

    # -- types

    def declare_types(self):
        for cls in self.classes:
            ref = self.declare(Type(f"ref_{cls.name}", "ref", cls=cls), cls.loc, f"reference of class {cls.name}")
            self.derive(Type(f"ref_{cls.name}_set", "set", elem=ref), cls.loc)
        for e in self.enums.values():
            t = self.declare(Type(e.name, "enum", enum=e), e.loc, "enumeration")
            self.derive(Type(f"{e.name}_set", "set", elem=t), e.loc)

    def derive(self, type_, loc):
        self.declare(type_, loc, "derived")
        self.derived.append(type_)

    def declare_record(self, cls):
        loc = cls.loc
        rec = self.declare(Type(cls.record, "record", cls=cls), loc, f"record of class {cls.name}")
        self.derive(Type(f"{cls.record}_set", "set", elem=rec), loc)
        self.derive(Type(f"{cls.record}_option", "option", elem=rec), loc)
        self.derive(Type(f"ref_{cls.name}_to_{cls.record}_map", "map", key=self.types[f"ref_{cls.name}"],
                         value=rec), loc)

    def lookup(self, name):
        """The type of that name, or None; declared containers resolve on demand."""
        if name in self.types:
            return self.types[name]
        if name not in self.explicit:
            return None
        kind, loc = self.explicit[name]
        if name in self.resolving:
            return None
        self.resolving.add(name)
        try:
            inner = name[: -len(kind) - 1]
            if kind != "map":
                elem = self.lookup(inner)
                if elem is None:
                    raise SchemaError(loc, f"unknown element type '{inner}' of {kind} '{name}'")
                type_ = Type(name, kind, elem=elem)
            else:
                splits = []
                for m in re.finditer("_to_", inner):
                    k, v = inner[: m.start()], inner[m.end():]
                    kt, vt = self.lookup(k), self.lookup(v)
                    if kt is not None and vt is not None:
                        splits.append((kt, vt))
                if not splits:
                    raise SchemaError(loc, f"cannot read the key and value types of map '{name}'")
                if len(splits) > 1:
                    raise SchemaError(loc, f"map '{name}' reads as more than one pair of key and value types")
                kt, vt = splits[0]
                if kt.kind not in ("string", "int64", "ref", "enum"):
                    raise SchemaError(loc, f"key type '{kt.name}' of map '{name}' is not string, int64, a "
                                           f"reference or an enumeration")
                type_ = Type(name, kind, key=kt, value=vt)
        finally:
            self.resolving.discard(name)
        self.declare(type_, loc, f"{kind} type")
        self.listed.append(type_)
        return type_

    def resolve_containers(self):
        for name, (kind, loc) in self.explicit.items():
            if name in self.types:
                raise SchemaError(loc, f"duplicate type name '{name}' ({kind} type; already {self.origin(name)})")
        for name in self.explicit:
            self.lookup(name)
        # Explicit containers in dependency order (lookup appends inner ones
        # first), then the derived ones.
        self.containers = self.listed + self.derived

    def type_of(self, name, loc):
        t = self.lookup(name)
        if t is None:
            raise SchemaError(loc, f"unknown type name '{name}'")
        return t

    # -- fields

    def read_field(self, cls, loc, text, ws):
        if len(ws) < 4:
            raise SchemaError(loc, "expected 'field <key> <type> [option] <when absent>'")
        key, type_name = ws[1][0], ws[2][0]
        if not IDENT.match(key):
            raise SchemaError(loc, f"field key '{key}' is not an identifier")
        optional = ws[3][0] == "option" and not ws[3][2]
        first = 4 if optional else 3
        if len(ws) <= first:
            raise SchemaError(loc, "expected 'field <key> <type> [option] <when absent>'")
        absent_text = text[ws[first][1]:].strip()
        for f in cls.fields:
            if f.key == key:
                raise SchemaError(loc, f"duplicate field key '{key}' of class {cls.name} (first at {f.loc})")
        # Types are checked once every record is declared (a field may hold
        # a record of another class).
        cls.fields.append(Field(key, type_name, optional, absent_text, loc))

    def check_fields(self):
        for cls in self.classes:
            for f in cls.fields:
                f.type = self.type_of(f.type, f.loc)
                if f.optional and f.type.kind == "option":
                    raise SchemaError(f.loc, f"field '{f.key}' is an option of an option type")
                f.absent = self.absent_value(f)

    def absent_value(self, f):
        """None for a required or optional field, else the default as an RPC
        value: (kind letter, payload) with S, D, I, F, B, E (list), M (pairs)."""
        text, t = f.absent, f.type
        if text == "omitted":
            if not f.optional:
                raise SchemaError(f.loc, f"'omitted' is only for optional fields ('{f.key}' is not)")
            return None
        if f.optional:
            raise SchemaError(f.loc, f"optional field '{f.key}' takes 'omitted', not '{text}'")
        if text == "required":
            return None
        if text == "empty":
            if t.kind in ("set", "list"):
                return ("E", [])
            if t.kind == "map":
                return ("M", [])
            raise SchemaError(f.loc, f"'empty' does not fit type '{t.name}' of field '{f.key}'")
        try:
            value = json.loads(text, object_pairs_hook=Pairs, parse_constant=reject_constant)
        except ValueError:
            raise SchemaError(f.loc, f"malformed default '{text}' of field '{f.key}'") from None
        return self.fit(t, value, f.loc, text)

    def fit(self, t, value, loc, text, whole=None):
        """The RPC value of a default read as JSON; `whole` names the
        field's type in messages."""
        whole = whole or t.name

        def misfit():
            return SchemaError(loc, f"default '{text}' does not fit type '{whole}'")

        k = t.kind
        # A date-time's text default is held as a String, as a peer may send
        # one; decoding it gives the same text, which encodes as a DateTime.
        if k in ("string", "ref", "datetime") and isinstance(value, str):
            return ("S", value)
        if k == "enum" and isinstance(value, str):
            if value not in t.enum.wires:
                raise SchemaError(loc, f"default '{value}' is not a wire name of enumeration '{t.enum.name}'")
            return ("S", value)
        if k == "int64" and type(value) is int:
            if not INT64_MIN <= value <= INT64_MAX:
                raise SchemaError(loc, f"default '{text}' is out of the range of int64")
            return ("I", value)
        if k == "float" and type(value) in (int, float):
            return ("F", float(value))
        if k == "bool" and type(value) is bool:
            return ("B", value)
        if k in ("set", "list") and isinstance(value, list) and not isinstance(value, Pairs):
            return ("E", [self.fit(t.elem, x, loc, text, whole) for x in value])
        if k == "map" and isinstance(value, Pairs):
            return ("M", [(self.key_text(t.key, key, loc, text), self.fit(t.value, x, loc, text, whole))
                          for key, x in value])
        raise misfit()

    def key_text(self, t, key, loc, text):
        if t.kind == "int64":
            if not re.fullmatch(r"-?[0-9]+", key) or not INT64_MIN <= int(key) <= INT64_MAX:
                raise SchemaError(loc, f"map key '{key}' of default '{text}' is not an int64")
            return str(int(key))
        if t.kind == "enum" and key not in t.enum.wires:
            raise SchemaError(loc, f"default '{key}' is not a wire name of enumeration '{t.enum.name}'")
        return key

    # -- methods

    def read_method(self, cls, loc, text, ws):
        body = text[ws[1][1]:] if len(ws) > 1 else ""
        m = re.fullmatch(r"\s*([A-Za-z_][A-Za-z0-9_]*)\s*\((.*)\)\s*->\s*(\S+)\s*(async)?\s*", body)
        if not m:
            raise SchemaError(loc, "expected 'method <name> (<param>; ...) -> <result> [async]'")
        name, params_text, result, is_async = m.group(1), m.group(2), m.group(3), m.group(4) is not None
        params = []
        for p in [p.strip() for p in params_text.split(";")]:
            if not p:
                raise SchemaError(loc, f"empty parameter in method '{name}'")
            if p == "session":
                params.append("session")
            elif p.startswith("{"):
                if not p.endswith("}"):
                    raise SchemaError(loc, f"unterminated Dict parameter in method '{name}'")
                pairs = []
                for entry in [e.strip() for e in p[1:-1].split(",")]:
                    km = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)\s*:\s*(\S+)", entry)
                    if not km:
                        raise SchemaError(loc, f"expected '<key>: <type>' in the Dict of method '{name}', "
                                               f"found '{entry}'")
                    if any(km.group(1) == k for k, _ in pairs):
                        raise SchemaError(loc, f"duplicate key '{km.group(1)}' in the Dict of method '{name}'")
                    pairs.append((km.group(1), self.type_of(km.group(2), loc)))
                params.append(pairs)
            else:
                pm = re.fullmatch(r"(?:([A-Za-z_][A-Za-z0-9_]*)\s*:\s*)?(\S+)", p)
                if not pm:
                    raise SchemaError(loc, f"malformed parameter '{p}' of method '{name}'")
                params.append((pm.group(1), self.type_of(pm.group(2), loc)))
        if result not in ("none", "raw"):
            result = self.type_of(result, loc)
        if sum(isinstance(p, list) for p in params) > 1:
            raise SchemaError(loc, f"method '{name}' has more than one Dict parameter")
        self.add_method(cls, Method(name, params, result, is_async, loc))

    def add_method(self, cls, m):
        if m.name == "create_from_record":
            raise SchemaError(m.loc, "create_from_record is not declared: a class whose create takes the session "
                                     "and a Dict has it")
        for other in cls.methods:
            if other.name == m.name:
                raise SchemaError(m.loc, f"duplicate method '{m.name}' of class {cls.name} (first at {other.loc})")
        if len(m.args()) > MAX_ARGS:
            raise SchemaError(m.loc, f"method '{m.name}' takes more than {MAX_ARGS} arguments")
        cls.methods.append(m)

    def read_getters(self, cls, loc, ws):
        if len(ws) != 1:
            raise SchemaError(loc, "expected 'getters' alone on its line")
        if not cls.fields:
            raise SchemaError(loc, f"'getters' in class {cls.name}, which has no record")
        for f in cls.fields:
            if f.optional:
                raise SchemaError(loc, f"'getters' cannot derive the getter of optional field '{f.key}'")
            self.add_method(cls, Method(f"get_{f.key}", ["session", ("self", self.types[f"ref_{cls.name}"])], f.type,
                                        False, loc))

    def check_methods(self, cls):
        """create_from_record: a create that takes the session and a Dict
        whose keys are fields of the class's record, in the record's order,
        of the same types (texts and references alike)."""
        create = cls.create
        if create is None or create.params[:1] != ["session"] or len(create.params) != 2 or create.dict_param is None:
            return
        if not cls.fields:
            raise SchemaError(create.loc, f"create of class {cls.name} takes a Dict but the class has no record")
        indices = []
        for key, t in create.dict_param:
            i = next((i for i, f in enumerate(cls.fields) if f.key == key), None)
            if i is None:
                raise SchemaError(create.loc, f"create's key '{key}' is no field of the record of class {cls.name}")
            f = cls.fields[i]
            if f.optional or not (f.type is t or {f.type.kind, t.kind} <= {"string", "ref"}):
                raise SchemaError(create.loc, f"create's key '{key}' has type '{t.name}' but the field is "
                                              f"'{f.type_text}'")
            if indices and i < indices[-1]:
                raise SchemaError(create.loc, f"create's key '{key}' stands before a key of an earlier field")
            indices.append(i)
        cls.from_record = indices


class Pairs(list):
    """A JSON object read as its list of (key, value) pairs, in order."""


def reject_constant(name):
    raise ValueError(name)
