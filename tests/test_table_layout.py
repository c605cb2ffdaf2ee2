"""Tables a reader can read in a Word report: tables converted from Markdown or placed by Word
templates keep numbers on one line, give each column room for its longest word, and are set smaller
or turned when wide. Converted sections keep their lead-ins with what follows and describe their
pictures in a few words."""
import pandas as pd
import pytest
from docx.oxml.ns import qn

from orvo_vellix import Config
from orvo_vellix.utils import lantrel
from orvo_vellix.utils.utils import format_table, image_path_to_template_var


@pytest.fixture
def word_config(tmp_path):
    config = Config(images_dir=str(tmp_path / "images"))
    (tmp_path / "images").mkdir()
    config.load_template()
    return config


def chart_value(config, tmp_path, stem):
    """A small chart saved in the images folder, as the picture value templates place."""
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(2, 1))
    ax.plot([0, 1], [1, 0])
    fig.savefig(tmp_path / "images" / f"{stem}.png")
    plt.close(fig)
    return image_path_to_template_var(str(tmp_path / "images" / f"{stem}.png"), config)


def markdown_table(frame, config):
    config.current_template_types.append("md")
    try:
        return str(format_table(frame, config))
    finally:
        config.current_template_types.pop()


def test_rule_line_gives_each_column_room_for_its_cells_and_a_two_line_header(word_config):
    frame = pd.DataFrame({"Validation response rate": [0.5], "n": [123456789], "Quantile upper bound": ["x"]})
    lines = markdown_table(frame, word_config).strip().splitlines()
    widths = [len(cell) for cell in lines[1].strip("|").split("|")]
    # Half the header (rounded up), the longest cell, plus two for the margins.
    assert widths == [12 + 2, 9 + 2, 10 + 2]


@pytest.mark.parametrize("columns, size_pt", [(3, None), (8, 8), (11, 7), (14, 6)])
def test_converted_tables_keep_numbers_whole_and_shrink_when_wide(word_config, columns, size_pt):
    frame = pd.DataFrame({f"column number {i}": [0.5, 2.5] for i in range(columns)})
    frame.insert(0, "label", ["first row", "second row"])
    text = "## Rates\n\n" + markdown_table(frame, word_config)
    document = lantrel.md_to_docx(text, {}, word_config, None).subdocx
    (table,) = document.tables
    number_cell = table.cell(1, 1)._tc
    label_cell = table.cell(1, 0)._tc
    assert number_cell.tcPr.find(qn("w:noWrap")) is not None
    assert label_cell.tcPr is None or label_cell.tcPr.find(qn("w:noWrap")) is None
    sizes = {run.font.size.pt if run.font.size else None
             for row in table.rows for cell in row.cells for p in cell.paragraphs for run in p.runs}
    assert sizes == {size_pt}
    margins = table._tbl.tblPr.find(qn("w:tblCellMar"))
    assert (margins is not None) == (size_pt is not None)


PIPELINE = ("Pipeline(steps=[('prepare', ColumnTransformer(transformers=[('numeric', StandardScaler(), "
            "['customer_account_tenure_in_months', 'average_monthly_transaction_amount']), ('category', "
            "OneHotEncoder(handle_unknown='ignore'), ['preferred_contact_channel_category'])])), ('model', "
            "RandomForestClassifier(max_depth=3,n_estimators=10,random_state=0,class_weight={'Grignolino':1}))])")
TABLES = {
    "key and value": pd.DataFrame({"Parameter": ["steps", "memory", "customer_account_tenure_in_months"],
                                   "Value": [PIPELINE, "None", "0.5"]}),
    "three classes": pd.DataFrame({"Actual": ["Grignolino", "Barbaresco", "Chardonnay", "Total"],
                                   "Grignolino": [1657.0, 3.0, 0.0, 1660.0], "Barbaresco": [2.0, 1203.0, 5.0, 1210.0],
                                   "Chardonnay": [0.0, 4.0, 998.0, 1002.0], "Error": [0.0012, 0.0058, 0.005, 0.003],
                                   "Rate": ["2 / 1659", "7 / 1210", "5 / 1003", "14 / 3872"]}),
    # short class labels: "Total" is the widest word of its column, kerned in its font ("To") but drawn apart
    **{f"two classes of {len(a)} letters": pd.DataFrame({"": [a, b, "Total"], a: [1657, 3, 1660], b: [2, 1203, 1205],
                                                         "Error": [0.0012, 0.0025, 0.0017],
                                                         "Rate": ["2 / 1659", "3 / 1206", "5 / 2865"]})
       for a, b in (("no", "yes"), ("bad", "ok"))},
    "eighteen columns": pd.DataFrame({f"{data} {what}": [0.1234, 1234.5] for data in ("Train", "Validation", "Test")
                                      for what in ("Quantile", "Lower bound", "Count", "Testsum", "Actual rate",
                                                   "Predicted rate")}),
}


def word_template_table(frame, config, tmp_path):
    """The table as a Word template places it, through the template value's Word form."""
    from docx import Document

    path = tmp_path / "table.docx"
    template = Document()
    template.add_paragraph("{{p table }}")
    template.save(path)
    config.current_template_types.append("docx")
    try:
        return lantrel.render_docx(str(path), {"table": format_table(frame, config)}, config).subdocx
    finally:
        config.current_template_types.pop()


def table_document(frame, config, tmp_path, made_by):
    """The Word document holding the table as a Word template places it or a Markdown section converts it."""
    if made_by == "word template":
        return word_template_table(frame, config, tmp_path)
    return lantrel.md_to_docx("## Table\n\n" + markdown_table(frame, config), {}, config, None).subdocx


@pytest.mark.parametrize("name", list(TABLES))
@pytest.mark.parametrize("made_by", ["word template", "markdown"])
def test_tables_give_every_word_room_and_fit_the_page(word_config, tmp_path, name, made_by):
    from word_reading import broken_words

    frame = TABLES[name]
    document = table_document(frame, word_config, tmp_path, made_by)
    (table,) = document.tables
    assert broken_words(document) == []
    grid = [int(col.get(qn("w:w"))) for col in table._tbl.tblGrid.findall(qn("w:gridCol"))]
    section = word_config.template.get_docx().sections[-1]
    assert sum(grid) <= (section.page_width - section.left_margin - section.right_margin) / 635 + 1
    # Break opportunities never change the text a reader copies; a table wider than the page reads
    # turned, its columns as rows.
    cells = [[cell.text.replace("\u200b", "") for cell in row.cells] for row in table.rows]
    if name == "eighteen columns":
        cells = [list(column) for column in zip(*cells)]
    assert cells[0] == list(frame.columns)
    if frame.dtypes.iloc[0] == object:
        assert [row[0] for row in cells[1:]] == list(frame.iloc[:, 0])
    if name == "key and value":
        # (pandoc sets quotes typographically)
        assert cells[1][1].replace("\u2018", "'").replace("\u2019", "'") == PIPELINE


@pytest.mark.parametrize("name", ["key and value", "three classes", "eighteen columns"])
@pytest.mark.parametrize("made_by", ["word template", "markdown"])
def test_every_row_stays_on_one_page_and_the_header_row_repeats(word_config, tmp_path, name, made_by):
    """A row whose first cell wraps never starts at the foot of a page and ends on the next; a turned table
    keeps the rule too."""
    from word_reading import rows_that_may_split, tables_without_repeating_header

    document = table_document(TABLES[name], word_config, tmp_path, made_by)
    (table,) = document.tables
    assert len(table.rows) > 2
    assert rows_that_may_split(document) == []
    assert tables_without_repeating_header(document) == []


def rows_kept_with_next(table):
    from word_reading import is_on

    return [all(is_on(p.find(qn("w:pPr") + "/" + qn("w:keepNext"))) for p in row.iter(qn("w:p")))
            for row in table._tbl.tr_lst]


@pytest.mark.parametrize("rows, kept_whole", [(4, True), (15, True), (16, False), (60, False)])
@pytest.mark.parametrize("made_by", ["word template", "markdown"])
def test_a_short_table_stays_on_one_page_and_a_long_one_starts_with_three_rows(word_config, tmp_path, rows,
                                                                               kept_whole, made_by):
    """A short table (a confusion matrix) never breaks after its first rows: each row but the last keeps with
    the next; a long table flows on over pages, its rows whole, but never leaves its header and one or two
    rows alone at a page's foot."""
    frame = pd.DataFrame({"Actual": [f"class {i}" for i in range(rows - 1)], "Error": [0.25] * (rows - 1)})
    document = table_document(frame, word_config, tmp_path, made_by)
    (table,) = document.tables
    assert len(table.rows) == rows
    expected = [True] * (rows - 1) if kept_whole else [True] * 3 + [False] * (rows - 4)
    assert rows_kept_with_next(table) == expected + [False]


@pytest.mark.parametrize("rows, after, kept_rows", [
    (4, "picture", "all"),
    (15, "picture", "all"),
    # the feature-importance table of 15 features: its last three rows go with the chart
    (16, "picture", "first and last three"),
    (4, "text", "all but the last"),
    (16, "text", "first three"),
])
def test_a_table_keeps_with_the_chart_after_it(word_config, tmp_path, rows, after, kept_rows):
    """A chart directly after its table never moves alone to the next page, where it would stand above
    the next table's caption: a short table keeps with it as a whole, a long one with its last rows."""
    picture = chart_value(word_config, tmp_path, "cm_train")
    frame = pd.DataFrame({"Actual": [f"class {i}" for i in range(rows - 1)], "Error": [0.25] * (rows - 1)})
    word_config.current_template_types.append("md")
    try:
        follower = f"{picture}\n" if after == "picture" else "A closing remark.\n"
        text = ("#### Train Confusion Matrix\n\nClasses are those the model itself predicts.\n\n"
                + markdown_table(frame, word_config) + "\n" + follower
                + "\n#### Validation Confusion Matrix\n\nThe next table.\n")
    finally:
        word_config.current_template_types.pop()
    document = lantrel.md_to_docx(text, {}, word_config, None).subdocx
    (table,) = document.tables
    expected = {"all": [True] * rows, "all but the last": [True] * (rows - 1) + [False],
                "first three": [True] * 3 + [False] * (rows - 3),
                "first and last three": [True] * 3 + [False] * (rows - 6) + [True] * 3}[kept_rows]
    assert rows_kept_with_next(table) == expected
    keeps = {p.text: bool(p.paragraph_format.keep_with_next) for p in document.paragraphs if p.text}
    # the caption and note stay with the table; the chart itself does not pull the next caption along
    assert keeps["Train Confusion Matrix"] and keeps["Classes are those the model itself predicts."]
    assert not any(p.paragraph_format.keep_with_next for p in document.paragraphs if p._p.xpath(".//w:drawing"))


@pytest.mark.parametrize("after", ["table", "picture"])
def test_a_chart_never_keeps_with_the_table_or_chart_after_it(word_config, tmp_path, after):
    """A chart ends what it shows: the table or chart directly after it belongs to what comes next and may
    start the next page."""
    picture = chart_value(word_config, tmp_path, "roc_train")
    word_config.current_template_types.append("md")
    try:
        follower = (markdown_table(pd.DataFrame({"scorer": ["AUC"], "train": [0.9]}), word_config)
                    if after == "table" else f"{chart_value(word_config, tmp_path, 'roc_valid')}\n")
        text = f"#### Train ROC\n\n{picture}\n\n{follower}\nThe end.\n"
    finally:
        word_config.current_template_types.pop()
    document = lantrel.md_to_docx(text, {}, word_config, None).subdocx
    charts = [p for p in document.paragraphs if p._p.xpath(".//w:drawing")]
    assert len(charts) == (2 if after == "picture" else 1) and len(document.tables) == (after == "table")
    assert [bool(p.paragraph_format.keep_with_next) for p in charts] == [False] * len(charts)


def test_converted_sections_keep_lead_ins_with_what_follows_and_describe_pictures_briefly(word_config, tmp_path):
    picture = chart_value(word_config, tmp_path, "roc_train")
    word_config.current_template_types.append("md")
    try:
        text = (f"## Performance\n\nThe scores follow.\n\nTrain data:\n\n{picture}\n\nA closing remark.\n\n"
                + markdown_table(pd.DataFrame({"scorer": ["AUC"], "train": [0.9]}), word_config)
                + "\nChecksums of the data:\n\n- training: 12\n- validation: 34\n\nThe end.\n")
    finally:
        word_config.current_template_types.pop()
    document = lantrel.md_to_docx(text, {}, word_config, None).subdocx
    keeps = {p.text: bool(p.paragraph_format.keep_with_next) for p in document.paragraphs if p.text}
    assert keeps == {"Performance": True, "The scores follow.": False, "Train data:": True,
                     "A closing remark.": True, "Checksums of the data:": True, "training: 12": False,
                     "validation: 34": False, "The end.": False}
    body = document.element.body
    (frame,) = body.iter(qn("wp:docPr"))
    assert frame.get("descr") == "roc_train"
    assert "data:image" not in body.xml and all(len(v) <= 200 for e in body.iter() for v in e.attrib.values())


@pytest.mark.parametrize("made_by", ["word template", "markdown"])
def test_a_long_text_shows_cut_in_its_cell(word_config, tmp_path, made_by):
    long_text = "".join(chr(ord("a") + i % 26) for i in range(10 ** 6))
    frame = pd.DataFrame({"level": [long_text, "short"], "count": [3, 4]})
    if made_by == "word template":
        document = word_template_table(frame, word_config, tmp_path)
    else:
        text = markdown_table(frame, word_config)
        assert len(text) < 5000
        document = lantrel.md_to_docx("## Table\n\n" + text, {}, word_config, None).subdocx
    (table,) = document.tables
    cells = [[cell.text.replace("\u200b", "") for cell in row.cells] for row in table.rows]
    # a thousand characters at most, the last of them the ellipsis
    assert cells[1:] == [[long_text[:999] + "\u2026", "3"], ["short", "4"]]


@pytest.mark.parametrize("made_by", ["word template", "markdown"])
def test_a_cut_cell_keeps_a_letter_with_its_accent_and_a_text_at_the_limit_whole(word_config, tmp_path, made_by):
    accented = "a" * 998 + "e\u0301" + "b" * 20  # the 1000th character is the accent on the 999th
    at_limit = "c" * 999 + "\u00e9"
    frame = pd.DataFrame({"level": [accented, at_limit], "count": [3, 4]})
    if made_by == "word template":
        document = word_template_table(frame, word_config, tmp_path)
    else:
        text = "## Table\n\n" + markdown_table(frame, word_config)
        document = lantrel.md_to_docx(text, {}, word_config, None).subdocx
    (table,) = document.tables
    cells = [[cell.text.replace("\u200b", "") for cell in row.cells] for row in table.rows]
    assert cells[1:] == [["a" * 998 + "\u2026", "3"], [at_limit, "4"]]

def test_a_square_table_too_wide_for_whole_words_keeps_its_headings_in_the_first_row(word_config):
    """As many rows as columns: turning it would not make it narrower, so it is set smaller and broken
    instead. Numbers, commas and all, never break."""
    heading = ["Measurementnamewithoutanybreak", "Secondmeasurementwithoutbreaks",
               "Thirdmeasurementhasnobreakseither", "Fourthmeasurementcannotbreakhere"]
    frame = pd.DataFrame({name: [f"{name[:6]}{i}value" if j else f"{i},234,567"
                                 for i in range(1, 4)] for j, name in enumerate(heading)})
    document = lantrel.md_to_docx("## Table\n\n" + markdown_table(frame, word_config), {}, word_config,
                                  None).subdocx
    (table,) = document.tables
    cells = [[cell.text for cell in row.cells] for row in table.rows]
    assert len(cells) == len(cells[0]) == 4
    assert [text.replace("\u200b", "") for text in cells[0]] == heading
    assert [row[0] for row in cells[1:]] == list(frame.iloc[:, 0])
    for row in table.rows[1:]:
        number = row.cells[0]._tc
        assert number.tcPr.find(qn("w:noWrap")) is not None
