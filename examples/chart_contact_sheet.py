"""Draws the report's charts on realistic data and writes them, with one contact sheet, to a folder.

    PYTHONPATH=build/<name>/stage:tests MPLBACKEND=Agg .venv/bin/python examples/chart_contact_sheet.py [out_dir]

The data: scikit-learn's breast-cancer set (569 rows, 30 numeric features) with a gradient-boosting
classifier and decision trees of depth 5 and 7, plus made-up columns beside it: a category with 40
levels, one with 1000 levels, a flag, a few distinct numbers, dates, a constant year, and numbers held as
Python objects. The Orvo-3 histograms use the client stand-in of the test suite (tests/orvo). The
partial-dependence images of a pipeline (a 40-level text feature and a constant feature) come from the
scikit-learn report's own chapter. Also drawn: a shift chart of a 5,000-level column, prediction
statistics whose min, max, mean and median coincide, and a category PDP whose missing-values level has
no rows under it. Each chart is drawn on its own; one that fails is listed and the others go on. Drawing
times are printed per chart.
"""
import os
import sys
import time
import traceback

import matplotlib

matplotlib.use("Agg")
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402
from sklearn.cluster import KMeans  # noqa: E402
from sklearn.datasets import load_breast_cancer  # noqa: E402
from sklearn.ensemble import GradientBoostingClassifier  # noqa: E402
from sklearn.linear_model import LinearRegression  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from sklearn.tree import DecisionTreeClassifier  # noqa: E402

import orvo_vellix.utils.kestrin as kestrin  # noqa: E402


def breast_cancer():
    data = load_breast_cancer(as_frame=True)
    frame = data.frame.rename(columns={"target": "benign"})
    rng = np.random.default_rng(0)
    n = len(frame)
    weights = 1 / np.arange(1, 41)
    frame["region"] = rng.choice(["region {:02d}".format(i) for i in range(40)], n, p=weights / weights.sum())
    frame["zip_code"] = rng.choice(["Z{:04d}".format(i) for i in range(1000)], n)
    frame["flag"] = rng.random(n) < 0.3
    frame["visits"] = rng.integers(0, 6, n)
    frame["seen"] = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 700, n), unit="D")
    frame["rank"] = pd.Series(rng.choice([1, 2, 2, 10, 10, 10], n), dtype=object)
    frame["year"] = 2013
    return frame, list(data.feature_names)


def tree_mapping(model, features):
    """The fitted tree as nested mappings: internal nodes name their split feature, leaves carry the
    share of the positive class, edges their share of the parent's rows."""
    t = model.tree_

    def node(i, parent_samples=None, edge=None):
        share = t.n_node_samples[i] / (parent_samples or t.n_node_samples[i])
        out = {"edgeweight": share}
        if edge is not None:
            out["edgein"] = edge
        if t.children_left[i] == -1:
            counts = t.value[i][0]
            out.update(value=round(float(counts[1] / counts.sum()), 3), children=[None, None])
            return out
        name, threshold = features[t.feature[i]], t.threshold[i]
        samples = t.n_node_samples[i]
        out.update(name=name, value=round(float(threshold), 3), children=[
            node(t.children_left[i], samples, "<= {:.3g}".format(threshold)),
            node(t.children_right[i], samples, "> {:.3g}".format(threshold)),
        ])
        return out

    return node(0)


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    frame, features = breast_cancer()
    X, y = frame[features], frame["benign"]
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    model = GradientBoostingClassifier(random_state=0).fit(X_train, y_train)
    p_train = model.predict_proba(X_train)[:, 1]
    p_test = model.predict_proba(X_test)[:, 1]

    charts = {}

    def draw(name, call):
        path = os.path.join(out_dir, name + ".png")
        start = time.perf_counter()
        try:
            written = call(path)  # charts that name their own file return its path
            if isinstance(written, str) and os.path.exists(written):
                path = written
            charts[name] = (path, time.perf_counter() - start)
        except Exception:  # noqa: BLE001 - one failing chart must not hide the others
            print("FAILED", name)
            traceback.print_exc()

    # Histograms of pandas columns.
    for column in ["mean radius", "region", "zip_code", "flag", "visits", "seen", "rank"]:
        draw("hist_" + column.replace(" ", "_"),
             lambda p, c=column: kestrin.plot_histogram(frame[c], output_path=p, is_date=c == "seen"))
    draw("hist_region_font22", lambda p: kestrin.plot_histogram(frame["region"], output_path=p, set_font_size=22))

    # The same columns on the cluster stand-in.
    import orvo

    orvo.init()
    cluster = orvo.OrvoFrame(frame[["mean radius", "region", "zip_code", "seen"]],
                             column_types={"region": "enum", "zip_code": "enum"})
    for column in ["mean radius", "region", "zip_code", "seen"]:
        draw("orvo_hist_" + column.replace(" ", "_"),
             lambda p, c=column: kestrin.plot_histogram(cluster[c], output_path=p, orvo=orvo, is_date=c == "seen"))

    # Decision trees of depth 5 and 7; the deeper one splits on long, underscore-joined names.
    tree = DecisionTreeClassifier(max_depth=5, random_state=0).fit(X_train, y_train)
    draw("tree_depth5", lambda p: kestrin.plot_tree(tree_mapping(tree, features), p))
    long_names = ["{}_of_the_{}".format(name.replace(" ", "_"), "measured_cells") for name in features]
    deep = DecisionTreeClassifier(max_depth=7, min_samples_leaf=2, random_state=0).fit(X_train, y_train)
    draw("tree_depth7_long_names", lambda p: kestrin.plot_tree(tree_mapping(deep, long_names), p))

    # Global k-LIME: a linear model per cluster of rows, rows sorted by the model's prediction.
    order = np.argsort(p_test)
    rows = X_test.iloc[order]
    clusters = KMeans(n_clusters=4, n_init=10, random_state=0).fit_predict(rows)
    klime = np.empty(len(rows))
    for k in range(4):
        mask = clusters == k
        klime[mask] = LinearRegression().fit(rows[mask], p_test[order][mask]).predict(rows[mask])
    klime_df = pd.DataFrame({"predict_klime": klime, "model_pred": p_test[order],
                             "pred_actual": y_test.to_numpy()[order]})
    draw("klime_global", lambda p: kestrin.plot_klime_global(klime_df, p))

    # Prediction statistics per decile of the predictions.
    deciles = pd.qcut(pd.Series(p_train), 10, labels=False, duplicates="drop")
    stats = pd.Series(p_train).groupby(deciles).agg(["min", "max", "mean", "median"])
    stats.index = pd.Index(np.round((np.arange(len(stats)) + 1) / len(stats), 2), name="Quantile")
    draw("prediction_stats", lambda p: kestrin.plot_prediction_stats(stats, p))
    # A shallow tree predicts a few values only: in most deciles all four statistics coincide.
    stump = DecisionTreeClassifier(max_depth=2, random_state=0).fit(X_train, y_train).predict_proba(X_train)[:, 1]
    bins = pd.qcut(pd.Series(stump).rank(method="first"), 10, labels=False)
    coinciding = pd.Series(stump).groupby(bins).agg(["min", "max", "mean", "median"])
    coinciding.index = pd.Index(np.round((np.arange(10) + 1) / 10, 1), name="Quantile")
    draw("prediction_stats_coinciding", lambda p: kestrin.plot_prediction_stats(coinciding, p))

    # Response rate per decile, one column per dataset.
    def rates(pred, actual):
        q = pd.qcut(pd.Series(pred).rank(method="first"), 10, labels=False)
        return pd.Series(np.asarray(actual)).groupby(q).mean()

    table = pd.DataFrame({"Train": rates(p_train, y_train), "Test": rates(p_test, y_test)})
    table.index = pd.Index(np.round((table.index + 1) / 10, 1), name="Quantile")
    draw("quantile_response_rates", lambda p: kestrin.plot_quantile_response_rates(table, p))

    # Performance curves.
    from sklearn.metrics import roc_curve

    fpr, tpr, _ = roc_curve(y_test, p_test)
    roc = pd.DataFrame({"False Positive Rate": fpr, "True Positive Rate": tpr})
    draw("roc", lambda p: kestrin.plot_roc_curve(roc, "False Positive Rate", "True Positive Rate", "Test", p,
                                                 "AUC: 0.99"))
    ranked = pd.Series(y_test.to_numpy()[np.argsort(-p_test)])
    fraction = np.arange(1, len(ranked) + 1) / len(ranked)
    lift = pd.DataFrame({"cumulative_data_fraction": fraction,
                         "cumulative_lift": ranked.cumsum() / np.arange(1, len(ranked) + 1) / ranked.mean()})
    draw("lift", lambda p: kestrin.plot_lift(lift, "cumulative_data_fraction", "cumulative_lift", "Test", p))

    # Partial dependence of the predicted probability on one feature, with the histogram of the feature
    # below it in the same figure, as the partial-dependence section draws them.
    feature = "mean radius"
    grid = pd.Series(np.quantile(X_test[feature], np.linspace(0, 1, 20)), name=feature)
    per_value = []
    for value in grid:
        changed = X_test.assign(**{feature: value})
        per_value.append(model.predict_proba(changed)[:, 1])
    per_value = np.array(per_value)
    ice = pd.DataFrame({int(i): per_value[:, i] for i in (3, 40)})

    def pdp_with_histogram(p):
        import matplotlib.pyplot as plt

        fig = plt.figure(figsize=(8, 7))
        kestrin.pdp_plot(grid, pd.Series(per_value.mean(axis=1)), pd.Series(per_value.std(axis=1)), ice, None,
                         subplot=(2, 1, 1), fig=fig, close_fig=False, title="Partial dependence")
        kestrin.plot_histogram(frame[feature], subplot=(2, 1, 2), fig=fig, output_path=p)

    draw("pdp_mean_radius", pdp_with_histogram)

    # A category PDP as the Orvo-3 chapter draws it: the missing-values level first, and no missing
    # rows in the column under it.
    levels = pd.Series([".missing(NA)"] + ["region {:02d}".format(i) for i in range(5)], name="region")
    level_means = pd.Series([0.55, 0.62, 0.58, 0.66, 0.6, 0.57])
    level_ice = pd.DataFrame({row: level_means + shift for row, shift in ((7, -0.05), (21, 0.04), (90, 0.08))})

    def category_pdp_with_histogram(p):
        import matplotlib.pyplot as plt

        present = frame.loc[frame["region"].isin(list(levels[1:])), ["region"]]
        column = orvo.OrvoFrame(present, column_types={"region": "enum"})
        fig = plt.figure(figsize=(8, 7))
        kestrin.pdp_plot(levels, level_means, level_means * 0.05, level_ice, None, is_numeric=False,
                         subplot=(2, 1, 1), fig=fig, close_fig=False, title="PDP/ICE of column region",
                         y_label="Mean predicted probability of benign")
        kestrin.plot_histogram(column, subplot=(2, 1, 2), fig=fig, orvo=orvo, output_path=p)

    draw("pdp_category_missing_level", category_pdp_with_histogram)

    # The scikit-learn report's partial-dependence chapter on a pipeline: a text feature of 40 levels
    # (drawn at its 20 most frequent) and a constant feature.
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    from orvo_vellix import Config
    from orvo_vellix.base.enums import ProblemType
    from orvo_vellix.scikit.galdric import ScikitPartialDependence
    from orvo_vellix.scikit.hesper import ScikitPredictions
    from recording import Recorder

    columns = ["mean radius", "mean texture", "region", "year"]
    pipe_frame = frame[columns]
    pipeline = make_pipeline(make_column_transformer((OneHotEncoder(handle_unknown="ignore"), ["region"]),
                                                     remainder=StandardScaler()),
                             LogisticRegression(max_iter=500)).fit(pipe_frame, frame["benign"])
    section_dir = os.path.join(out_dir, "section")
    os.makedirs(section_dir, exist_ok=True)
    config = Config(images_dir=section_dir)
    config.runtime.update(problem_type=ProblemType.BINARY, response="benign", default_metric="auc",
                          train_cols=columns)
    config.vellix_pdp_feature_list = ["region", "year"]
    config.num_ice_rows = 10
    logger = Recorder()
    predictions = ScikitPredictions(pipeline, pipe_frame, frame["benign"], None, None, None, None, config, logger)
    section = ScikitPartialDependence(config, None, pipeline, predictions, logger, pipe_frame)
    start = time.perf_counter()
    records = section.get_nmb_pdp_ice_plots()
    for name, record in records.items():
        charts["section_pdp_" + name] = (record["absolute_path"], time.perf_counter() - start)
        print("caption:", record["desc"])
    if logger.errors:
        print("section errors:", logger.errors)

    # Feature importance, confusion matrix, the other curves, calibration and the Gini chart.
    importance = pd.DataFrame({"feature": features, "gain": model.feature_importances_})
    draw("feature_importance", lambda p: kestrin.feature_importance_plot(
        importance, "gain", "feature", "Gain", 20, p.replace(".png", "_{suffix}.png")))
    from sklearn.metrics import confusion_matrix, precision_recall_curve

    cm = pd.DataFrame(confusion_matrix(y_test, p_test > 0.5), columns=["malignant", "benign"])
    draw("confusion_matrix", lambda p: kestrin.plot_cm(p, cm))
    precision, recall, _ = precision_recall_curve(y_test, p_test)
    pr = pd.DataFrame({"Recall": recall, "Precision": precision})
    draw("aucpr", lambda p: kestrin.plot_aucpr_curve(pr, "Recall", "Precision", "Test", p, "AUCPR: 0.99"))
    gains = lift.assign(cumulative_capture_rate=ranked.cumsum() / ranked.sum())
    draw("gains", lambda p: kestrin.plot_gains(gains, "cumulative_data_fraction", "cumulative_capture_rate",
                                               "Test", p))
    act = pd.DataFrame({"actual": y_test.to_numpy()[:60].astype(float), "predicted": p_test[:60]})
    draw("act_vs_pred", lambda p: kestrin.plot_act_vs_pred(act, "actual", "predicted", "Test", p))

    def calibration(pred, actual, name):
        q = pd.qcut(pd.Series(pred).rank(method="first"), 10, labels=False)
        rate = pd.DataFrame({"act": np.asarray(actual), "pred": pred}).groupby(q).mean().clip(0.001, 0.999)
        odds = np.log(rate / (1 - rate))
        return pd.DataFrame({name + " act": rate["act"], name + " pred": rate["pred"],
                             name + " act odds": odds["act"], name + " pred odds": odds["pred"]})

    calib = pd.concat([calibration(p_train, y_train, "Train"), calibration(p_test, y_test, "Test")], axis=1)
    draw("calibration_prob", lambda p: kestrin.plot_actual_vs_predicted_prob(calib, ["Train", "Test"], p))
    draw("calibration_log_odds", lambda p: kestrin.plot_actual_vs_predicted_log_odds(calib, ["Train", "Test"], p))
    fpr_train, tpr_train, _ = roc_curve(y_train, p_train)
    draw("gini", lambda p: kestrin.plot_gini({"Train": 0.99, "Test": 0.98},
                                             {"Train": {"fpr": fpr_train, "tpr": tpr_train},
                                              "Test": {"fpr": fpr, "tpr": tpr}}, p))

    # Experiment diagnostics: validation schema, scores over iterations, shift of one column.
    from types import SimpleNamespace

    rng_shift = np.random.default_rng(3)

    draw("validation_schema", lambda p: kestrin.plot_validation_schema(5, 3, p))
    scores_by_iteration = [SimpleNamespace(iteration=i, score_mean=0.9 + 0.08 * (1 - 0.7 ** i), score_sd=0.02)
                           for i in range(1, 11)]
    draw("iteration_scores", lambda p: kestrin.plot_iteration_scores(scores_by_iteration, "AUC", p))
    edges = np.histogram_bin_edges(frame["mean radius"], 10)
    train_counts, _ = np.histogram(X_train["mean radius"], edges)
    test_counts, _ = np.histogram(X_test["mean radius"], edges)
    draw("shift_mean_radius", lambda p: kestrin.plot_shift_distributions(
        train_counts, edges, test_counts, edges, "mean radius", "Train", "Test", p))
    # A column of 5,000 levels, frequent ones shared by both frames and a long tail in each.
    from orvo_vellix.scikit.soraby import ScikitDataInfo

    shop_weights = 1 / np.arange(1, 5001) ** 1.1
    shops = ["shop {:04d}".format(i) for i in range(5000)]
    first = pd.DataFrame({"shop": rng_shift.choice(shops, 40_000, p=shop_weights / shop_weights.sum())})
    second = pd.DataFrame({"shop": rng_shift.choice(shops[::-1], 20_000, p=shop_weights / shop_weights.sum())})
    reference, compared = ScikitDataInfo.get_stats_data(first, "shop"), ScikitDataInfo.get_stats_data(second, "shop")
    draw("shift_5000_levels", lambda p: kestrin.plot_shift_distributions(
        reference[0], reference[1], compared[0], compared[1], "shop", "training data", "test data", p))

    # Isolation-forest scores.
    from sklearn.ensemble import IsolationForest

    # The decision function is negative for the rows the forest isolates quickly: the charts flag the
    # lowest scores as anomalies.
    scores = IsolationForest(random_state=0).fit(X).decision_function(X)
    draw("isolation_box", lambda p: kestrin.isolation_forest_box_plot(pd.Series(scores), output_path=p))
    draw("isolation_violin", lambda p: kestrin.isolation_forest_violin_plot(pd.Series(scores), output_path=p))
    draw("isolation_scatter", lambda p: kestrin.isolation_forest_scatter_plot(pd.Series(scores), output_path=p))
    draw("isolation_histogram", lambda p: kestrin.isolation_forest_histogram(scores, output_path=p))

    # Sheet: every chart scaled into a cell, with its name and drawing time.
    cell = (480, 360)
    cols = 4
    names = list(charts)
    sheet = Image.new("RGB", (cols * cell[0], -(-len(names) // cols) * (cell[1] + 20)), "white")
    pen = ImageDraw.Draw(sheet)
    for i, name in enumerate(names):
        path, seconds = charts[name]
        with Image.open(path) as image:
            image.thumbnail(cell)
            x, y = (i % cols) * cell[0], (i // cols) * (cell[1] + 20)
            sheet.paste(image.convert("RGB"), (x, y + 20))
            pen.text((x + 4, y + 4), "{} ({:.2f} s)".format(name, seconds), fill="black")
    sheet.save(os.path.join(out_dir, "contact_sheet.png"))
    for name in names:
        print("{:28s} {:6.2f} s".format(name, charts[name][1]))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "chart_contact_sheet")
