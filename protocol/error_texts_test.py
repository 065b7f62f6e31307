#!/usr/bin/python3
"""The error texts of the programs and the schema's list of them agree.

    protocol/error_texts_test.py SOURCE_ROOT ERROR_TEXTS_TABLE

The programs' error texts are the list of platform/error_texts.hpp, which
the build's ERROR_TEXTS_TABLE prints (a text built around a value shows a *
for it). Each must be one the schema allows: a fixed text in its
enumeration, a text built around a value matching one of its patterns; the
other way round, every entry of the enumeration and every pattern must be
one of the list's, so the schema lists no text that nothing raises.

That the list is what the code raises is held by reading the programs'
sources (tests and fakes aside): no Error is built from a literal or from a
text named outside the list, no literal repeats a text of the list, and
every text the list names is used.
"""

import json
import os
import re
import subprocess
import sys
import unittest

import jsonschema

SOURCE_DIRECTORIES = ("common", "service", "tunctl", "platform")

# Sources that raise no error of the programs: what only tests use.
NOT_PROGRAM_CODE = re.compile(r"(_test\.cpp|_fakes\.hpp|testing\.hpp|_test_support\.hpp|test_main\.cpp|_probe\.cpp)$")

# Where the texts are named: the list, and the platform's own domain.
CATALOGUE = ("platform/error_texts.hpp", "platform/error.hpp")

# Texts named outside the list, raised where no reply can carry them, with
# the reason.
NEVER_IN_A_REPLY = {
    "posixErrorDomain": "raised by the daemon's listener set-up, before any request, and while a connection is set "
                        "up, where the tool answers with its communication failure",
    "osStatusErrorDomain": "the tool turns it into \"Control signature missing\"; the daemon judges peers before any "
                           "request",
}

# Stands for the value of a text built around one: a number and a one-key
# configuration path alike.
SAMPLE = "1"

# A literal (raw, escaped or a character) or a comment, so that each is read
# as a whole: a quote in a comment or a character starts no text.
TOKEN = re.compile(r'R"(?P<delimiter>[^(\s]*)\((?P<raw>.*?)\)(?P=delimiter)"|(?:u8)?"(?P<escaped>(?:[^"\\\n]|\\.)*)"'
                   r"|(?<![0-9A-Fa-f])'(?:[^'\\\n]|\\.)+'|(?P<comment>//[^\n]*|/\*.*?\*/)", re.S)
# Where an Error is built, or thrown, from what follows: Error(…, Error name{…,
# Error(std::string(….
CONSTRUCTION = r"\bError\s*(?:\w+\s*)?[({]\s*(?:std::string(?:_view)?\s*\(\s*)?"
LITERAL_ERROR = re.compile(CONSTRUCTION + r'(?=(?:u8|R)?")')
CONSTANT = re.compile(r"\bconstexpr\s+(?:std::string_view|const\s+char\s*\*|char)\s+(\w+)\s*(?:\[\])?\s*=\s*(?:u8|R)?\"")
NAMED = re.compile(r"\binline\s+constexpr\s+(?:std::string_view|TextPattern)\s+(\w+)\s*[={]")

ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v", "\\": b"\\",
           '"': b'"', "'": b"'", "?": b"?"}


def without_comments(text):
    return TOKEN.sub(lambda m: "" if m.group("comment") else m.group(0), text)


def unescape(body):
    """The text of the body of an escaped C++ string literal, as UTF-8 text."""
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        number = re.match(r"x([0-9A-Fa-f]+)|([0-7]{1,3})", body[i + 1:])
        if number:
            out.append(int(number.group(1), 16) if number.group(1) else int(number.group(2), 8))
            i += 1 + len(number.group(0))
        else:
            out += ESCAPES[body[i + 1]]
            i += 2
    return out.decode("utf-8", errors="replace")


def literal(token):
    """The text of a literal token; None for a character."""
    if token.group("raw") is not None:
        return token.group("raw")
    if token.group("escaped") is not None:
        return unescape(token.group("escaped"))
    return None


def read_table(lines):
    """The list's texts from the table: (fixed texts, patterns with a * for the value)."""
    fixed, patterns = [], []
    for line in lines:
        if line.startswith("#") or not line:
            continue
        text, _ = line.split("\t", 1)
        (patterns if "*" in text else fixed).append(text)
    return fixed, patterns


class Sources:
    """The programs' sources without their comments, by path from the root."""

    def __init__(self, files):
        self.files = {path: without_comments(text) for path, text in files.items()}

    @classmethod
    def read(cls, root):
        files = {}
        for directory in SOURCE_DIRECTORIES:
            for parent, _, names in os.walk(os.path.join(root, directory)):
                for name in sorted(names):
                    if name.endswith((".cpp", ".hpp")) and not NOT_PROGRAM_CODE.search(name):
                        path = os.path.join(parent, name)
                        with open(path, encoding="utf-8") as file:
                            files[os.path.relpath(path, root)] = file.read()
        return cls(files)

    def outside_the_catalogue(self):
        return {path: text for path, text in self.files.items() if path not in CATALOGUE}

    def names(self):
        """The names the list gives its texts."""
        return [name for path in CATALOGUE for name in NAMED.findall(self.files.get(path, ""))] + \
            ["cocoaErrorDomain"]

    def literal_errors(self):
        """(path, text) of every Error built from a literal."""
        return [(path, literal(TOKEN.match(text, match.end()))) for path, text in self.outside_the_catalogue().items()
                for match in LITERAL_ERROR.finditer(text)]

    def errors_of_other_names(self):
        """(path, name) of every Error built from a text constant that the list does not name."""
        found = []
        for path, text in self.outside_the_catalogue().items():
            for name in CONSTANT.findall(text):
                if re.search(CONSTRUCTION + name + r"\b", text):
                    found.append((path, name))
        return found

    def literals(self):
        """(path, text) of every string literal."""
        return [(path, literal(token)) for path, text in self.outside_the_catalogue().items()
                for token in TOKEN.finditer(text) if literal(token) is not None]

    def uses(self, name):
        return [path for path, text in self.outside_the_catalogue().items() if re.search(r"\b" + name + r"\b", text)]


class ErrorTextsTest(unittest.TestCase):
    root = "."
    table = None

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(cls.root, "protocol", "velmorandi-tun.schema.json"), encoding="utf-8") as file:
            cls.schema = json.load(file)
        alternatives = cls.schema["$defs"]["errorText"]["anyOf"]
        cls.enumeration = [a for a in alternatives if "enum" in a][0]["enum"]
        cls.patterns = [a["pattern"] for a in alternatives if "pattern" in a]
        printed = subprocess.run([cls.table], check=True, capture_output=True, encoding="utf-8").stdout
        cls.fixed, cls.built = read_table(printed.splitlines())
        cls.sources = Sources.read(cls.root)

    def allowed(self, text):
        validator = jsonschema.Draft202012Validator({"$ref": "#/$defs/errorText", "$defs": self.schema["$defs"]})
        return validator.is_valid(text)

    def test_every_text_of_the_list_is_in_the_schema(self):
        self.assertTrue(self.fixed and self.built)
        for text in self.fixed:
            with self.subTest(text=text):
                self.assertIn(text, self.enumeration)
                self.assertTrue(self.allowed(text))
        for pattern in self.built:
            text = pattern.replace("*", SAMPLE)
            with self.subTest(text=text):
                self.assertNotIn(text, self.enumeration, "a text built around a value is listed as fixed")
                self.assertTrue(any(re.search(p, text) for p in self.patterns), "no pattern of the schema matches")
                self.assertTrue(self.allowed(text))

    def test_the_schema_lists_only_texts_of_the_list(self):
        for text in self.enumeration:
            with self.subTest(text=text):
                self.assertIn(text, self.fixed)
        for pattern in self.patterns:
            with self.subTest(pattern=pattern):
                self.assertTrue(any(re.search(pattern, text.replace("*", SAMPLE)) for text in self.built))

    def test_errors_take_their_texts_from_the_list(self):
        self.assertEqual(self.sources.literal_errors(), [])
        others = [(path, name) for path, name in self.sources.errors_of_other_names() if name not in NEVER_IN_A_REPLY]
        self.assertEqual(others, [])

    def test_no_literal_repeats_a_text_of_the_list(self):
        pieces = [piece for pattern in self.built for piece in pattern.split("*") if piece]
        repeated = [(path, text) for path, text in self.sources.literals()
                    if text in self.fixed or any(piece in text for piece in pieces)]
        self.assertEqual(repeated, [])

    def test_every_text_the_list_names_is_used(self):
        names = self.sources.names()
        self.assertGreater(len(names), len(self.fixed))
        for name in names:
            with self.subTest(name=name):
                self.assertTrue(self.sources.uses(name))

    def test_the_reader_finds_the_ways_errors_are_built(self):
        # A fixture of each form, so a reader that misses one cannot pass by
        # finding nothing.
        sources = Sources({"x.cpp": r'''
            constexpr std::string_view named = "named text";
            void f(const Error& error) {
                throw Error("literal", 1);                  // Error("commented", 1)
                throw Error(std::string("wrapped"), 1);
                const Error refused{"kept \xE2\x80\xA6", 3};
                throw Error("code (" + std::to_string(code) + ")", 1);
                throw Error(named, 1);
                throw Error(std::string(named), 1);
                throw Error(invalidRequest, 1);
                throw Error(invalidRequestPath.filled(path), 1);
            }
        '''})
        self.assertEqual([text for _, text in sources.literal_errors()], ["literal", "wrapped", "kept \u2026", "code ("])
        self.assertEqual(sources.errors_of_other_names(), [("x.cpp", "named")])
        self.assertIn(("x.cpp", "kept \u2026"), sources.literals())
        self.assertNotIn(("x.cpp", "commented"), sources.literals())


if __name__ == "__main__":
    if len(sys.argv) > 2:
        ErrorTextsTest.table = sys.argv.pop(2)
        ErrorTextsTest.root = sys.argv.pop(1)
    unittest.main()
