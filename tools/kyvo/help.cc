/*
 * Holds the fixed help texts of the kyvo command-line tool and looks them up by command name.
 * Every text is a raw string literal in static storage, so the string_views handed out stay valid
 * for the whole run and nothing is allocated. GeneralHelp returns the overview. CommandHelp scans
 * the kPages table for an exact name and falls back to the overview, so a caller never gets an
 * empty page for an unknown or empty name. Each command page opens with "usage: kyvo " and its
 * command name, which the program test checks for several commands.
 */
#include "tools/kyvo/help.h"

#include <array>
#include <utility>

namespace kyvo::cli {

namespace {

// The overview lists 17 commands, one for each entry of kPages, so a new command needs a line here
// and a page there. A raw literal ends at the first close-parenthesis followed by a double quote,
// so no text may hold that pair. The closing delimiter sits on its own line, so every page ends in
// one newline. The number 18446744073709551609 in the text is 2^64 − 7, the unsigned reading of
// the bits of −7.
constexpr std::string_view kGeneral = R"(usage: kyvo COMMAND DB [ARGS...] [OPTIONS]

Inspect, query, change and check a kyvo database file.

Commands:
  info   DB                         header fields, table count, file size, page count
  tables DB                         one line per table: name, rows, active columns
  schema DB TABLE                   columns, schema versions and indexes of a table
  dump   DB TABLE [OPTIONS]         print rows (--where, --order, --limit, --offset,
                                    --select, --format table|jsonl|csv)
  count  DB TABLE [--where EXPR]    count rows (all, or those EXPR keeps)
  create DB TABLE COL:TYPE... [--time]
                                    create a table and its primary index
  add-column   DB TABLE COL:TYPE    add a column (or bring a dropped one back)
  drop-column  DB TABLE COL         drop a column
  create-index DB TABLE NAME TYPECODE COL
                                    declare an index on a column
  drop-table   DB TABLE             drop a table with its rows and indexes
  drop-index   DB TABLE NAME        drop an index (not the one holding the rows)
  vacuum       DB                   rewrite the file compactly, giving space back
  insert DB TABLE COL=VALUE...      insert one row
  import DB TABLE [FILE] [--quiet]  insert rows from JSON lines (stdin without FILE)
  update DB TABLE (--where EXPR | --all) COL=VALUE...
                                    change the chosen rows' columns
  delete DB TABLE (--where EXPR | --all)
                                    delete the chosen rows
  check  DB                         verify every structure of the file

Run "kyvo COMMAND --help" for the options of a command.

TYPE is a column type name or its code:
  int8 (1), int16 (2), int32 (3), int64 (4), 16byte (5), 32byte (6), 64byte (7),
  128byte (8), 256byte (9), dynamic (10)
int8 to int64 are integers of 1, 2, 4 and 8 bytes. 16byte to 256byte hold text or
bytes of at most that many bytes. dynamic holds at most 12 bytes: a value of any
length does not fit it. Programs that map records name column types with tag words:
"1byte", "2byte", "4byte" and "8byte" are the integer types int8, int16, int32 and
int64 (integer widths, not text columns), "16byte" to "256byte" and "dynamic" the
byte types. A value a column cannot hold is refused, never cut.

Numbers: int16, int32 and int64 columns hold signed numbers and int8 columns the
numbers 0 to 255; they are shown, compared and sorted that way. The engine stores
int64 values as unsigned 64-bit numbers, but programs mostly fill int64 columns from
signed fields, so kyvo reads them as signed: a value a program wrote as -7 reads back
as -7, not 18446744073709551609 (a value from 2^63 up that an unsigned field stored
shows as the negative number with the same bits). Text columns compare byte by byte,
trailing zero bytes ignored.

Exit status: 0 on success; 1 when check finds problems; 2 on an error (no such file
or table, unknown column, bad value, bad arguments), with one line on stderr. A
command that fails writes nothing to the database. info, tables, schema, dump, count
and check never create or change a file.
)";

// The info page. Its list of header fields describes what info prints, so it has to change
// whenever that output gains, loses or renames a field, such as the ModifyTime it names.
constexpr std::string_view kInfo = R"(usage: kyvo info DB

Prints the fields of the file's header page (magic, format version, page size, next
free page, first table directory page, table count, the creation time, the time the
last table was added ("table added", the header's ModifyTime), free list, comment), the number of live tables, the file size
and the page count.
)";

// The tables page. It explains the row count as rows inserted minus rows deleted: for example, 10
// inserted and 3 deleted gives 7 live rows.
constexpr std::string_view kTables = R"(usage: kyvo tables DB

Prints one line per table, in directory order: its name, its row count and its active
columns in the active version's order. The row count is the number of live rows: the
table record counts the rows ever inserted and the rows deleted, and the live rows are
the difference (a file from a build without deletes counts none deleted).
)";

// The schema page. It is short and, like every page, ends in a newline, so a caller printing it as
// it stands finishes the last line.
constexpr std::string_view kSchema = R"(usage: kyvo schema DB TABLE

Prints the table's column list (position, name, type, dropped mark), every schema
version with its columns (the active one marked), and the table's index records (name,
index type, columns, entry page).
)";

// The dump page is the one the others point to for EXPR: count, update and delete say "EXPR as for
// dump", so a change to the --where grammar here must stay true for them. The numeric examples
// follow from the overview's ranges. int8 holds 0 to 255, so Age < 256 holds for each int8 value.
// 12.9 has a fraction, so Price = 12.9 matches no integer. The program test looks for all six
// option names in this text.
constexpr std::string_view kDump =
    R"(usage: kyvo dump DB TABLE [--where EXPR]... [--order COL[:desc]]... [--limit N]
                 [--offset N] [--select COL,COL...] [--format table|jsonl|csv]

Prints the rows of a table. Rows of older schema versions show the columns they have.

Options:
  --where EXPR     keep rows for which EXPR holds; several --where must all hold.
                   EXPR is one argument: comparisons "COL OP VALUE" joined by and, or
                   and not, with parentheses, as in: Score > 5 and (City = 'Oslo' or
                   not Age < 18). not binds tighter than and, and tighter than or. The
                   operators =  ==  !=  <>  <  <=  >  >=  may stand without blanks
                   (Score>=90); the words eq, lt, le, lte, gt, ge, gte, like stand
                   between blanks ("Name like Al%"; % matches any run of bytes).
                   Keywords and operator words match in any letter case. Quote a
                   value (or a column name) that holds blanks, parentheses or
                   operator symbols, or is a keyword: 'New York' or "New York"; a
                   quote inside is written twice ('O''Brien'). For an integer column
                   VALUE must be a number. Numbers compare as numbers (int64 as
                   signed, see "kyvo --help"), by their value even outside the
                   column's range or with a fraction (Age < 256 holds for every
                   int8, Price = 12.9 for no integer), text byte by byte with trailing zero
                   bytes removed; the answer is the same whether or not an index
                   covers the column. A syntax error names its position.
  --order COL[:desc]
                   sort by COL, ascending, or descending with ":desc" (":asc" is also
                   accepted); several --order sort by the first, then the next.
  --limit N        print at most N rows (N >= 0; 0 means no limit).
  --offset N       skip the first N rows (N >= 0).
  --select COLS    print only the listed columns, comma-separated, in that order
                   (table and csv) or in each row's column order (jsonl).
  --format F       table (default): aligned columns for people, with a row count;
                   jsonl: one JSON object per row, keys in the row's column order,
                   integers as numbers, text columns as strings with trailing zero
                   bytes removed, or as {"hex": "..."} when not valid UTF-8;
                   csv: RFC 4180, a header line, CRLF line ends; a column a row lacks
                   is an empty field.
In table and csv output a text value that is not valid UTF-8 prints as 0x followed by
its bytes in hex.

Rows are printed as they are found, so the first ones come out at once and memory
does not grow with the table; only an --order that no index serves gathers the rows
first. The table format sizes its columns on the first 1000 rows: a wider value
further on runs past its column.
)";

// The count page refers to the dump page for EXPR instead of restating it, and repeats the rule
// that several --where must all hold.
constexpr std::string_view kCount = R"(usage: kyvo count DB TABLE [--where EXPR]...

Prints the number of rows of the table, or of the rows for which EXPR holds (several
--where must all hold; EXPR as for dump, see "kyvo dump --help"). The rows are counted
as they are found, without being decoded or printed.
)";

// The create page. Its TYPE names and codes 1 to 10 repeat the overview's list, and its index
// types 1 and 2 match the create-index page. The automatic key rule is restated by insert and
// import. With keys −4, 3 and 9 present, the next key is 10; with only −4 present, it is 1.
constexpr std::string_view kCreate = R"(usage: kyvo create DB TABLE COL:TYPE... [--time]

Creates table TABLE with the given columns (the file is created when missing) and its
primary index "pk_TABLE" on the first column. The first column must be of type int64:
it holds the row key. insert and import fill it with an automatic key when no value
is given: one above the greatest non-negative key of the table (1 when there is none).
Negative keys, which only a given value makes, never block it. A time-series table
(--time) numbers one above the count of rows ever inserted instead.

Options:
  --time           make the primary index a time index (index type 1) for a
                   time-series table instead of a primary-key B+tree (type 2).

TYPE is a type name (int8, int16, int32, int64, 16byte, 32byte, 64byte, 128byte,
256byte, dynamic) or its code 1 to 10. Table names take at most 24 bytes, column names
at most 255.
)";

// The add-column page. Its rule that a returning dropped column keeps its old type pairs with the
// drop-column page, which says stored rows keep their bytes.
constexpr std::string_view kAddColumn = R"(usage: kyvo add-column DB TABLE COL:TYPE

Adds column COL of type TYPE to the table as a new schema version; stored rows are not
rewritten and show no value for it. When COL is a dropped column it comes back with the
values rows had before; its type must then be the type it had.
)";

// The drop-column page. The undroppable first column is the int64 key column that the create page
// requires.
constexpr std::string_view kDropColumn = R"(usage: kyvo drop-column DB TABLE COL

Drops column COL as a new schema version; stored rows keep their bytes, so adding the
column again brings the values back. The first (key) column cannot be dropped.
)";

// The create-index page with its type codes. Codes 1 and 2 are the kinds that create picks with
// and without --time, and the drop-index page calls that index undroppable.
constexpr std::string_view kCreateIndex = R"(usage: kyvo create-index DB TABLE NAME TYPECODE COL

Declares index NAME (at most 24 bytes) on column COL. TYPECODE is the index type:
  3 or 5  secondary B+tree
  4       compose chain index
  1, 2    time index or primary-key B+tree; only for a table without a primary index
The rows already stored are entered into the new index, so queries planned on it see
them; later inserts keep it up to date.
)";

// The drop-table page. It points to vacuum for shrinking the file, and the vacuum page says that
// pages of dropped tables are given back.
constexpr std::string_view kDropTable = R"(usage: kyvo drop-table DB TABLE

Drops the table with its rows, its indexes and its schema. Every page it used goes to
the free list, where new pages are taken from first; the file itself does not shrink
(vacuum does that). The name can be used for a new table afterwards. The drop is one
transaction: it happens whole or not at all.
)";

// The drop-index page. The index it refuses to drop is the primary-key or time index that the
// create page describes.
constexpr std::string_view kDropIndex = R"(usage: kyvo drop-index DB TABLE NAME

Drops index NAME of the table; its pages go to the free list and the name can be used
for a new index. The index that holds the table's rows (its primary-key or time index)
cannot be dropped on its own: drop the table instead.
)";

// The vacuum page. As the text puts it, the scratch file is the DB argument with "-vacuum"
// appended, so for data.db it is data.db-vacuum in the same directory.
constexpr std::string_view kVacuum = R"(usage: kyvo vacuum DB

Rewrites the database compactly with the same content: every table with all its
schema versions (rows keep the version they were written under, so dropped columns
still come back), every row and every index. Pages of dropped tables and indexes and
the free list are given back, and the file shrinks to what the content needs. Prints
the file's size before and after.

The rewrite is atomic: a crash or a failure at any point leaves the old file or the new
one, never a mix. It needs free disk space for a second copy of the content (a scratch
file "DB-vacuum" beside the database, removed afterwards) and for the journal, which
holds the old pages until the rewrite is committed.
)";

// The insert page. It restates the overview's value ranges (int8 0..255, the wider integers
// signed) and the 12-byte limit of dynamic, so these texts change together.
constexpr std::string_view kInsert = R"(usage: kyvo insert DB TABLE COL=VALUE...

Inserts one row and prints its pk. Integer columns take a decimal integer within the
column's range: int16, int32 and int64 their signed range, int8 0..255; text columns
take the text, at most the column's width in bytes (dynamic: 12). Columns without a
value are zero. The first column gets an automatic key when no value is given: one
above the greatest non-negative key of the table (1 when there is none); negative keys
never block it (a time-series table numbers one above the rows ever inserted). A key
value that the table already holds is refused.
)";

// The import page. The value forms it lists (integers, true and false, strings, {"hex": "..."},
// null) are the scalar kinds ParseJsonLine in jsonl.cc returns. Its blank-line rule matches
// IsBlankLine there.
constexpr std::string_view kImport = R"(usage: kyvo import DB TABLE [FILE] [--quiet]

Inserts rows from JSON lines read from FILE, or from standard input without FILE: one
flat JSON object per line, keys naming active columns. Integer columns take JSON
integers (true and false count as 1 and 0); text columns take strings, or
{"hex": "..."} for raw bytes, as dump --format jsonl prints them; null leaves a column
zero. Blank lines are skipped. The rows go in as they are read, in one transaction:
one bad line, or a key that the table or an earlier line holds, inserts nothing. The
first column gets an automatic key when a line gives no value for it: one above the
greatest non-negative key of the table and of the lines before it (1 when there is
none); negative keys never block it (a time-series table numbers by its row count plus
one). Prints the number of rows inserted.

Input is read a record at a time, so memory does not grow with the input. On a
terminal, import shows its progress on standard error (rows, rows per second, the
share of the input read), redrawn a few times a second.

Options:
  --quiet          show no progress.
)";

// The update page. Its usage requires --where or --all, and its refusal without either is worded
// in parallel with the delete page.
constexpr std::string_view kUpdate =
    R"(usage: kyvo update DB TABLE (--where EXPR... | --all) COL=VALUE...

Sets the named columns of every row for which EXPR holds (several --where must all
hold; EXPR as for dump, see "kyvo dump --help"), or of every row with --all; without
either, update refuses to run. Values are checked as insert checks them: a value a
column cannot hold is refused, never cut. Each row is rewritten under the table's
current schema version, its other columns kept. Changing the key column moves the row
to its new key; a key that another row holds (or that an earlier row of this update
took) is refused. All rows change in one transaction: any failure changes none. Prints
the number of rows changed; a row that already held the given values is not counted.
)";

// The delete page. It shares update's selection wording, so the two rules read the same.
constexpr std::string_view kDelete = R"(usage: kyvo delete DB TABLE (--where EXPR... | --all)

Deletes every row for which EXPR holds (several --where must all hold; EXPR as for
dump), or every row with --all; without either, delete refuses to run. The rows leave
every index of the table, and their keys can be inserted again. All rows go in one
transaction: any failure deletes none. Prints the number of rows deleted.
)";

// The check page. It repeats the overview's exit statuses 0 and 1 and the "ok" line, which the
// program test compares as "ok\n".
constexpr std::string_view kCheck = R"(usage: kyvo check DB

Walks every structure of the file and verifies the format's invariants: the header and
free list, the table directory chain, every table record and its schema text (with its
overflow chain), every index catalog chain, every index's pages (B+tree nodes with
their key order and leaf links, time and compose index chains), the data pages and
their slots, the schema version of every stored row, and each table's row count
against its primary index. Every page from 2 up to the header's next free page must be
used by exactly one live structure or lie on the free list (holding only its link),
never both: pages of dropped tables and indexes belong to the free list, deleted row
slots are not rows, and an index entry naming a deleted or missing row is a problem.

Prints one line per problem and exits with status 1 when it finds any; otherwise
prints "ok" and exits with status 0. The file is opened read-only, under the readers'
lock: while a writer holds it, check says "database is locked". After a crash, the file
is checked as of its last commit (through the journal the crash left), with one line
saying that the next open for writing rolls the unfinished commit back.
)";

// Maps each command name to its page. The size 17 must equal the number of entries. With fewer
// entries, the remaining pairs would hold empty views, and CommandHelp("") would return an empty
// page instead of the overview. With more entries, the code does not compile. Names are unique, so
// order changes no result; it follows the overview.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kPages = {{
    {"info", kInfo},
    {"tables", kTables},
    {"schema", kSchema},
    {"dump", kDump},
    {"count", kCount},
    {"create", kCreate},
    {"add-column", kAddColumn},
    {"drop-column", kDropColumn},
    {"create-index", kCreateIndex},
    {"drop-table", kDropTable},
    {"drop-index", kDropIndex},
    {"vacuum", kVacuum},
    {"insert", kInsert},
    {"import", kImport},
    {"update", kUpdate},
    {"delete", kDelete},
    {"check", kCheck},
}};

}  // namespace

// The view points at static storage and may be kept for the whole run.
std::string_view GeneralHelp() { return kGeneral; }

// Compares exactly and with case: "dump" finds kDump, while "Dump", "dump " or "" fall through to
// the overview.
std::string_view CommandHelp(std::string_view command) {
  for (const auto& [name, text] : kPages) {
    if (name == command) return text;
  }
  // An unknown name gets the overview with no sign of the miss. A caller that must tell the two
  // cases apart has to compare the command name against kPages's names itself.
  return kGeneral;
}

}  // namespace kyvo::cli
