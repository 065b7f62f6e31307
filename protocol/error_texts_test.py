#!/usr/bin/python3
"""The error texts the code raises and the schema's list of them agree.

    protocol/error_texts_test.py SOURCE_ROOT

Reads every Error that the programs' sources construct (tests and fakes
aside), works out its text from literals and named constants, and demands
that each text is one the schema allows: a fixed text must be in the
schema's enumeration, a text built around a value (a configuration path, a
connection error's code) must match one of its patterns. The other way
round, every entry of the enumeration and every pattern must come from the
code, so the schema lists no text that nothing raises.
"""

import json
import os
import re
import sys
import unittest

import jsonschema

SOURCE_DIRECTORIES = ("common", "service", "tunctl", "platform")

# Sources that construct no error of the programs: the error type itself and
# what only tests use.
NOT_PROGRAM_CODE = re.compile(r"(_test\.cpp|_fakes\.hpp|testing\.hpp|_test_support\.hpp|test_main\.cpp|_probe\.cpp)$")

# Texts raised where no reply can carry them, with the reason.
NEVER_IN_A_REPLY = {
    ("platform/xpc/xpc_listener.cpp", "NSPOSIXErrorDomain"):
        "only the daemon's listener set-up raises it, before any request",
    ("platform/xpc/xpc_frames.cpp", "NSPOSIXErrorDomain"):
        "raised while a connection is set up; the tool answers with its communication failure",
    ("platform/security/code_signing.cpp", "NSOSStatusErrorDomain"):
        "the tool turns it into \"Control signature missing\"; the daemon judges peers before any request",
}

# Stands for a value computed at run time inside an error text: a number and
# a one-key configuration path alike.
SAMPLE = "1"

STRING = r'"(?:[^"\\]|\\.)*"'
CONSTANT = re.compile(r"\b(?:constexpr|const)\s+(?:std::string_view|const\s+char\s*\*|char)\s+(\w+)\s*(?:\[\])?\s*=\s*(" +
                      STRING + r")\s*;")
CONSTRUCTION = re.compile(r"\bError\s*(\w+\s*)?([({])")


def unescape(literal):
    """The bytes of a C++ string literal (quotes included), as UTF-8 text."""
    body = literal[1:-1]
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            digits = re.match(r"[0-9A-Fa-f]+", body[i + 2:]).group(0)
            out.append(int(digits, 16))
            i += 2 + len(digits)
        else:
            out += {"n": b"\n", "t": b"\t", "\\": b"\\", '"': b'"', "'": b"'", "0": b"\0"}[e]
            i += 2
    return out.decode("utf-8")


def balanced(text, start, opening):
    """The index just past the bracket that closes the one at start."""
    closing = {"(": ")", "{": "}"}[opening]
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c == '"':
            i = re.compile(STRING).match(text, i).end()
            continue
        if c in "({[":
            depth += 1
        elif c in ")}]":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise ValueError("unbalanced")


def split_top(text, separator):
    """The parts of an expression between separators outside brackets and strings."""
    parts, depth, current, i = [], 0, "", 0
    while i < len(text):
        c = text[i]
        if c == '"':
            end = re.compile(STRING).match(text, i).end()
            current += text[i:end]
            i = end
            continue
        if c in "({[":
            depth += 1
        elif c in ")}]":
            depth -= 1
        if c == separator and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += c
        i += 1
    parts.append(current.strip())
    return parts


class Sources:
    def __init__(self, root):
        self.files = {}
        for directory in SOURCE_DIRECTORIES:
            for parent, _, names in os.walk(os.path.join(root, directory)):
                for name in sorted(names):
                    if name.endswith((".cpp", ".hpp")) and not NOT_PROGRAM_CODE.search(name):
                        path = os.path.join(parent, name)
                        with open(path, encoding="utf-8") as file:
                            self.files[os.path.relpath(path, root)] = self.without_comments(file.read())
        # A source's own constants, and those its headers share.
        self.constants = {path: {name: unescape(literal) for name, literal in CONSTANT.findall(text)}
                          for path, text in self.files.items()}
        self.shared = {name: value for path, names in self.constants.items() if path.endswith(".hpp")
                       for name, value in names.items()}

    @staticmethod
    def without_comments(text):
        return re.sub(r"(" + STRING + r")|//[^\n]*|/\*.*?\*/", lambda m: m.group(1) or "", text, flags=re.S)

    def term(self, path, expression, parameters):
        """A term of a text: ("text", value), ("parameter", name) or ("value", None)."""
        inner = re.fullmatch(r"std::string(?:_view)?\s*\((.*)\)", expression, flags=re.S)
        if inner:
            expression = inner.group(1).strip()
        if re.fullmatch(STRING, expression):
            return ("text", unescape(expression))
        if expression in parameters:
            return ("parameter", expression)
        for constants in (self.constants[path], self.shared):
            if expression in constants:
                return ("text", constants[expression])
        return ("value", None)

    def texts(self):
        """Every error text the code raises: (file, text, whether built around a value)."""
        found = []
        wrappers = {}  # function name -> (file, terms, parameter position)
        for path, text in self.files.items():
            for match in CONSTRUCTION.finditer(text):
                if path == "platform/error.hpp":
                    continue
                opening = match.start(2)
                end = balanced(text, opening, match.group(2))
                arguments = split_top(text[opening + 1:end - 1], ",")
                following = text[end:end + 40].lstrip()
                if (match.group(1) and following.startswith("{")) or not arguments[0]:
                    continue  # a function that returns an Error, defined here
                parameters = self.enclosing_parameters(text, match.start())
                terms = [self.term(path, part, parameters) for part in split_top(arguments[0], "+")]
                named = [t for t in terms if t[0] == "parameter"]
                if named:
                    function = self.enclosing_function(text, match.start())
                    wrappers[function] = (path, terms, parameters.index(named[0][1]))
                    continue
                if terms == [("value", None)]:
                    raise AssertionError(f"{path}: cannot tell the text of Error({arguments[0]}, ...)")
                found.append((path, "".join(v if k == "text" else SAMPLE for k, v in terms),
                              any(k == "value" for k, _ in terms)))
        for function, (path, terms, position) in wrappers.items():
            for call in re.finditer(r"\b" + function + r"\s*\(", self.files[path]):
                start = call.end() - 1
                arguments = split_top(self.files[path][start + 1:balanced(self.files[path], start, "(") - 1], ",")
                argument = self.term(path, arguments[position], ())
                if argument[0] != "text":
                    continue  # the definition itself
                text = "".join(argument[1] if k == "parameter" else v if k == "text" else SAMPLE for k, v in terms)
                found.append((path, text, any(k == "value" for k, _ in terms)))
        return found

    @staticmethod
    def enclosing_function(text, position):
        return re.findall(r"\bError\s+(\w+)\s*\(", text[:position])[-1]

    @staticmethod
    def enclosing_parameters(text, position):
        definitions = list(re.finditer(r"\bError\s+(\w+)\s*\(([^()]*)\)\s*\{", text[:position]))
        if not definitions:
            return ()
        last = definitions[-1]
        if text[last.end():position].count("}") > text[last.end():position].count("{"):
            return ()  # that function has ended
        return tuple(re.findall(r"(\w+)\s*(?:,|$)", last.group(2)))


class ErrorTextsTest(unittest.TestCase):
    root = "."

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(cls.root, "protocol", "velmorandi-tun.schema.json"), encoding="utf-8") as file:
            cls.schema = json.load(file)
        alternatives = cls.schema["$defs"]["errorText"]["anyOf"]
        cls.enumeration = [a for a in alternatives if "enum" in a][0]["enum"]
        cls.patterns = [a["pattern"] for a in alternatives if "pattern" in a]
        cls.texts = Sources(cls.root).texts()

    def allowed(self, text):
        validator = jsonschema.Draft202012Validator({"$ref": "#/$defs/errorText", "$defs": self.schema["$defs"]})
        return validator.is_valid(text)

    def test_every_text_the_code_raises_is_in_the_schema(self):
        for path, text, computed in self.texts:
            if (path, text) in NEVER_IN_A_REPLY:
                continue
            with self.subTest(path=path, text=text):
                if computed:
                    self.assertNotIn(text, self.enumeration, "a text built around a value is listed as fixed")
                    self.assertTrue(any(re.search(p, text) for p in self.patterns), "no pattern of the schema matches")
                else:
                    self.assertIn(text, self.enumeration)
                self.assertTrue(self.allowed(text))

    def test_the_schema_lists_only_texts_the_code_raises(self):
        raised = {text for _, text, computed in self.texts if not computed}
        for text in self.enumeration:
            with self.subTest(text=text):
                self.assertIn(text, raised)
        built = [text for _, text, computed in self.texts if computed]
        for pattern in self.patterns:
            with self.subTest(pattern=pattern):
                self.assertTrue(any(re.search(pattern, text) for text in built))

    def test_the_reader_finds_the_ways_errors_are_built(self):
        # A fixture of each form the sources use, so a reader that misses one
        # cannot pass by finding nothing.
        sources = Sources.__new__(Sources)
        sources.files = {"x.cpp": Sources.without_comments(r'''
            constexpr std::string_view named = "named text";
            Error refusal(std::string_view message, const std::vector<std::string>& path) {
                return Error(std::string(message) + dotted(path), 2);
            }
            void f(const Error& error) {
                throw Error("literal", 1);                  // Error("commented", 1)
                throw Error(std::string(named), 1);
                const Error refused("kept \xE2\x80\xA6", 3);
                throw Error("code (" + std::to_string(code) + ")", 1);
                throw refusal(named, path);
            }
        ''')}
        sources.constants = {"x.cpp": {"named": "named text"}}
        sources.shared = {}
        self.assertEqual(sorted(text for _, text, _ in sources.texts()),
                         sorted(["literal", "named text", "kept \u2026", "code (1)", "named text1"]))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        ErrorTextsTest.root = sys.argv.pop(1)
    unittest.main()
