#!/usr/bin/env python3
"""Makes small stand-ins for the models the Pix2Text service loads by default, in the files, folders
and formats the toolkit's own loaders read, each giving a fixed, known answer:

  layout (doclayout_yolo, a pickled YOLOv10DetectionModel in a .pt)   one "table" region at a fixed
        place of the 1024-pixel letterboxed page (LAYOUT_TABLE_BOX, in that frame)
  text detection (rapidocr DB model, ONNX)       every dark area of the image is a text line
  text recognition (cnocr densenet_lite_136-gru, ONNX in a zip)   every line with ink reads TEXT_WORD,
        blank paper reads ""
  formula detection (ultralytics YOLO export, ONNX with end-to-end output)   one "isolated" formula
        at a fixed fraction of the image (MFD_BOX)
  formula recognition (optimum vision encoder-decoder, ONNX + tokenizer + processor)   FORMULA_LATEX
  table recognition (transformers object detection: a YOLOS whose detection tokens do not look at
        the image)   a 2x2 grid over the whole table crop

Run with the real toolkit's python (it imports torch, transformers and doclayout_yolo, which probes
public DNS servers on import: run outside one, it puts itself in a network namespace with loopback
alone through tests/realtoolkit/sealed.sh):

    make_standins.py OUT        -> prints the folder OUT/<key> (key: sha256 of this file, 16 hex)

OUT/<key>/ holds:
    models/<dir as the toolkit lays it out>/...   the installed layout (pix2text/, cnocr/, cnstd/)
    hub/...                                       zips served in place of a repository's zip file
    content.json     {"repos": {"<owner>/<name>": {"files": [{"path", "from"}]}}} for hub_standin.py
    answers.json     the known answers (words, boxes) and the model list
    complete         written last; a folder that has it is left as it is
"""

import hashlib
import importlib.util
import json
import math
import os
import shutil
import sys
import tempfile
import time
import zipfile

TEXT_WORD = "marble"  # an English word: the toolkit's spell checker leaves it alone
FORMULA_LATEX = "x^{2}"
# The formula detector's one box, as fractions of the (letterboxed) input: x1, y1, x2, y2.
MFD_BOX = (0.05, 0.05, 0.45, 0.30)
MFD_NAMES = {0: "embedding", 1: "isolated"}
MFD_CLASS = 1
# The layout model's one box, in the 1024-pixel letterboxed frame it is run in, and its class.
LAYOUT_TABLE_BOX = (540.0, 560.0, 990.0, 990.0)
LAYOUT_NAMES = {0: "title", 1: "plain text", 2: "abandon", 3: "figure", 4: "figure_caption", 5: "table",
                6: "table_caption", 7: "table_footnote", 8: "isolate_formula", 9: "formula_caption"}
LAYOUT_CLASS = 5
# The table model's objects, as (label index, cx, cy, w, h) fractions of the table crop.
TABLE_LABELS = ["table", "table column", "table row", "table column header", "table projected row header",
                "table spanning cell"]
TABLE_OBJECTS = [
    (0, 0.5, 0.5, 0.98, 0.98),
    (2, 0.5, 0.255, 0.98, 0.49),
    (2, 0.5, 0.745, 0.98, 0.49),
    (1, 0.255, 0.5, 0.49, 0.98),
    (1, 0.745, 0.5, 0.49, 0.98),
]
TABLE_TOKENS = 8  # detection tokens; those past TABLE_OBJECTS say "no object"

# Where each model lives: as the toolkit's plan names them (checked against the plan by the tests).
MODELS = [
    {"part": "layout", "repo": "breezedeus/pix2text-layout-docyolo", "dir": "pix2text/1.1/layout-docyolo"},
    {"part": "text recognition", "repo": "breezedeus/cnstd-cnocr-models", "dir": "cnocr/2.3/densenet_lite_136-gru",
     "zip": "models/cnocr/2.3/densenet_lite_136-gru-onnx.zip"},
    {"part": "text detection", "repo": "breezedeus/cnstd-ppocr-multi_PP-OCRv6_det_small",
     "dir": "cnstd/1.2/ppocr/multi_PP-OCRv6_det_small"},
    {"part": "formula detection", "repo": "breezedeus/pix2text-mfd-1.5", "dir": "pix2text/1.1/mfd-1.5-onnx"},
    {"part": "formula recognition", "repo": "breezedeus/pix2text-mfr-1.5", "dir": "pix2text/1.1/mfr-1.5-onnx"},
    {"part": "table", "repo": "breezedeus/pix2text-table-rec", "dir": "pix2text/1.1/table-rec"},
]

OPSET = 17


def source_key():
    with open(os.path.abspath(__file__), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:16]


# ---- ONNX helpers -----------------------------------------------------------------------------------

def _onnx():
    import onnx
    from onnx import helper, numpy_helper, TensorProto
    return onnx, helper, numpy_helper, TensorProto


def _const(name, array):
    onnx, helper, numpy_helper, _ = _onnx()
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_v"))


def _save_model(graph, path, metadata=None):
    onnx, helper, _, _ = _onnx()
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="vellumo-standin")
    model.ir_version = 8
    for k, v in (metadata or {}).items():
        p = model.metadata_props.add()
        p.key, p.value = k, v
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def _cnocr_vocab():
    found = importlib.util.find_spec("cnocr")
    path = os.path.join(os.path.dirname(found.origin), "label_cn.txt")
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f]


def make_text_recognizer(path):
    """cnocr's Recognizer (onnx backend): inputs [N,1,32,W] float (gray / 255) and lengths [N] int64;
    outputs logits [N,T,C] (C = vocabulary + 1, the blank last) and output lengths [N]. The logits
    spell TEXT_WORD (a blank between letters) when the crop holds a dark pixel (< 0.5), and only
    blanks (an empty reading) when it is blank paper."""
    import numpy as np
    onnx, helper, numpy_helper, TP = _onnx()
    vocab = _cnocr_vocab()
    blank = len(vocab)
    seq = [blank]
    for ch in TEXT_WORD:
        seq += [vocab.index(ch), blank]
    T, C = len(seq), len(vocab) + 1
    nodes = [
        _const("seq", np.array(seq, dtype=np.int64)),
        _const("blanks", np.full((T,), blank, dtype=np.int64)),
        _const("depth", np.array(C, dtype=np.int64)),
        _const("onoff", np.array([0.0, 20.0], dtype=np.float32)),
        helper.make_node("OneHot", ["seq", "depth", "onoff"], ["word"], axis=-1),  # [T, C]
        helper.make_node("OneHot", ["blanks", "depth", "onoff"], ["empty"], axis=-1),
        # g = sigmoid(40 * (0.5 - darkest pixel)): 1 with ink, 0 on blank paper
        helper.make_node("ReduceMin", ["x"], ["darkest"], keepdims=0),
        _const("half", np.array(0.5, dtype=np.float32)),
        _const("k", np.array(40.0, dtype=np.float32)),
        helper.make_node("Sub", ["half", "darkest"], ["margin"]),
        helper.make_node("Mul", ["margin", "k"], ["gl"]),
        helper.make_node("Sigmoid", ["gl"], ["g"]),
        _const("onef", np.array(1.0, dtype=np.float32)),
        helper.make_node("Sub", ["onef", "g"], ["ng"]),
        helper.make_node("Mul", ["word", "g"], ["wg"]),
        helper.make_node("Mul", ["empty", "ng"], ["eg"]),
        helper.make_node("Add", ["wg", "eg"], ["table"]),
        _const("ax0", np.array([0], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["table", "ax0"], ["table3"]),  # [1, T, C]
        helper.make_node("Shape", ["x"], ["xshape"]),
        _const("i0", np.array([0], dtype=np.int64)),
        helper.make_node("Gather", ["xshape", "i0"], ["n"], axis=0),
        _const("tc", np.array([T, C], dtype=np.int64)),
        helper.make_node("Concat", ["n", "tc"], ["ntc"], axis=0),
        helper.make_node("Expand", ["table3", "ntc"], ["logits"]),
        _const("izero", np.array(0, dtype=np.int64)),
        _const("tlen", np.array(T, dtype=np.int64)),
        helper.make_node("Mul", ["input_lengths", "izero"], ["lz"]),
        helper.make_node("Add", ["lz", "tlen"], ["output_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "standin-text-recognizer",
        [helper.make_tensor_value_info("x", TP.FLOAT, ["batch", 1, 32, "width"]),
         helper.make_tensor_value_info("input_lengths", TP.INT64, ["batch"])],
        [helper.make_tensor_value_info("logits", TP.FLOAT, ["batch", T, C]),
         helper.make_tensor_value_info("output_lengths", TP.INT64, ["batch"])])
    _save_model(graph, path)


def make_text_detector(path):
    """rapidocr's DB text detector: input [N,3,H,W] normalised to [-1, 1]; output the text
    probability map [N,1,H,W]. Here the probability is the darkness: dark areas are text lines."""
    import numpy as np
    onnx, helper, numpy_helper, TP = _onnx()
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["m"], axes=[1], keepdims=1),
        helper.make_node("Neg", ["m"], ["d"]),
        _const("lo", np.array(0.0, dtype=np.float32)),
        _const("hi", np.array(1.0, dtype=np.float32)),
        helper.make_node("Clip", ["d", "lo", "hi"], ["prob"]),
    ]
    graph = helper.make_graph(
        nodes, "standin-text-detector",
        [helper.make_tensor_value_info("x", TP.FLOAT, ["batch", 3, "height", "width"])],
        [helper.make_tensor_value_info("prob", TP.FLOAT, ["batch", 1, "height", "width"])])
    _save_model(graph, path)


def make_formula_detector(path):
    """An ultralytics YOLO export: input "images" [N,3,H,W]; end-to-end output [N,1,6] (x1, y1, x2, y2,
    score, class) in input pixels; the metadata props ultralytics reads (task, stride, imgsz, names,
    args with nms, end2end). One box, MFD_BOX of the input, class MFD_CLASS ("isolated")."""
    import numpy as np
    onnx, helper, numpy_helper, TP = _onnx()
    x1, y1, x2, y2 = MFD_BOX
    nodes = [
        helper.make_node("Shape", ["images"], ["s"]),
        _const("ihw", np.array([3, 2, 3, 2], dtype=np.int64)),  # W, H, W, H
        helper.make_node("Gather", ["s", "ihw"], ["whwh_i"], axis=0),
        helper.make_node("Cast", ["whwh_i"], ["whwh"], to=TP.FLOAT),
        _const("frac", np.array([x1, y1, x2, y2], dtype=np.float32)),
        helper.make_node("Mul", ["whwh", "frac"], ["box"]),
        _const("sc", np.array([0.9, float(MFD_CLASS)], dtype=np.float32)),
        helper.make_node("Concat", ["box", "sc"], ["row"], axis=0),
        _const("shape116", np.array([1, 1, 6], dtype=np.int64)),
        helper.make_node("Reshape", ["row", "shape116"], ["row3"]),
        _const("i0", np.array([0], dtype=np.int64)),
        helper.make_node("Gather", ["s", "i0"], ["n"], axis=0),
        _const("c16", np.array([1, 6], dtype=np.int64)),
        helper.make_node("Concat", ["n", "c16"], ["n16"], axis=0),
        helper.make_node("Expand", ["row3", "n16"], ["output0"]),
    ]
    graph = helper.make_graph(
        nodes, "standin-formula-detector",
        [helper.make_tensor_value_info("images", TP.FLOAT, ["batch", 3, "height", "width"])],
        [helper.make_tensor_value_info("output0", TP.FLOAT, ["batch", 1, 6])])
    metadata = {
        "description": "stand-in formula detector", "author": "vellumo tests", "version": "8.3.0",
        "task": "detect", "batch": "1", "stride": "32", "imgsz": "[768, 768]", "channels": "3",
        "names": repr(MFD_NAMES), "end2end": "True",
        "args": repr({"batch": 1, "half": False, "dynamic": True, "nms": True, "int8": False}),
    }
    _save_model(graph, path, metadata)


def make_formula_recognizer(folder):
    """optimum's ORTModelForVision2Seq (use_cache off: encoder_model.onnx, decoder_model.onnx) with a
    vision-encoder-decoder config.json and generation_config.json; TrOCRProcessor's
    preprocessor_config.json (ViTImageProcessor) and a fast tokenizer (tokenizer.json). The decoder
    gives FORMULA_LATEX (one token) after the start token, then the end token."""
    import numpy as np
    onnx, helper, numpy_helper, TP = _onnx()
    os.makedirs(folder, exist_ok=True)
    vocab = {"<s>": 0, "<pad>": 1, "</s>": 2, "<unk>": 3, FORMULA_LATEX: 4}
    V, H, MAXPOS = len(vocab), 4, 256
    enc_nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["pooled"], axes=[2, 3], keepdims=0),  # [N, 3]
        _const("pad", np.zeros((3, H), dtype=np.float32)),
        helper.make_node("MatMul", ["pooled", "pad"], ["h2"]),  # [N, H]
        _const("ax1", np.array([1], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["h2", "ax1"], ["last_hidden_state"]),  # [N, 1, H]
    ]
    enc = helper.make_graph(
        enc_nodes, "standin-formula-encoder",
        [helper.make_tensor_value_info("pixel_values", TP.FLOAT, ["batch", 3, "height", "width"])],
        [helper.make_tensor_value_info("last_hidden_state", TP.FLOAT, ["batch", "seq", H])])
    _save_model(enc, os.path.join(folder, "encoder_model.onnx"))

    plan = np.full((MAXPOS,), vocab["</s>"], dtype=np.int64)
    plan[0] = vocab[FORMULA_LATEX]
    table = np.zeros((MAXPOS, V), dtype=np.float32)
    table[np.arange(MAXPOS), plan] = 20.0
    dec_nodes = [
        _const("table", table),
        helper.make_node("Shape", ["input_ids"], ["s"]),
        _const("i0", np.array([0], dtype=np.int64)),
        _const("i1", np.array([1], dtype=np.int64)),
        helper.make_node("Gather", ["s", "i0"], ["n"], axis=0),
        helper.make_node("Gather", ["s", "i1"], ["t"], axis=0),
        _const("zero", np.array(0, dtype=np.int64)),
        _const("one", np.array(1, dtype=np.int64)),
        helper.make_node("Squeeze", ["t"], ["t0"]),
        helper.make_node("Range", ["zero", "t0", "one"], ["pos"]),
        helper.make_node("Gather", ["table", "pos"], ["rows"], axis=0),  # [T, V]
        _const("ax0", np.array([0], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["rows", "ax0"], ["rows3"]),  # [1, T, V]
        helper.make_node("ReduceSum", ["encoder_hidden_states"], ["es"], keepdims=0),
        _const("fzero", np.array(0.0, dtype=np.float32)),
        helper.make_node("Mul", ["es", "fzero"], ["ez"]),
        helper.make_node("Add", ["rows3", "ez"], ["rows3b"]),
        _const("v", np.array([V], dtype=np.int64)),
        helper.make_node("Concat", ["n", "t", "v"], ["ntv"], axis=0),
        helper.make_node("Expand", ["rows3b", "ntv"], ["logits"]),
    ]
    dec = helper.make_graph(
        dec_nodes, "standin-formula-decoder",
        [helper.make_tensor_value_info("input_ids", TP.INT64, ["batch", "decoder_sequence_length"]),
         helper.make_tensor_value_info("encoder_hidden_states", TP.FLOAT, ["batch", "encoder_sequence_length", H])],
        [helper.make_tensor_value_info("logits", TP.FLOAT, ["batch", "decoder_sequence_length", V])])
    _save_model(dec, os.path.join(folder, "decoder_model.onnx"))

    special = {"bos_token_id": 0, "pad_token_id": 1, "eos_token_id": 2, "decoder_start_token_id": 0}
    config = {
        "model_type": "vision-encoder-decoder", "architectures": ["VisionEncoderDecoderModel"],
        "is_encoder_decoder": True, "tie_word_embeddings": False, **special,
        "encoder": {"model_type": "vit", "hidden_size": H, "num_hidden_layers": 1, "num_attention_heads": 1,
                    "intermediate_size": H, "image_size": 32, "patch_size": 16, "num_channels": 3},
        "decoder": {"model_type": "trocr", "vocab_size": V, "d_model": H, "decoder_layers": 1,
                    "decoder_attention_heads": 1, "decoder_ffn_dim": H, "max_position_embeddings": MAXPOS,
                    "is_decoder": True, "add_cross_attention": True, "cross_attention_hidden_size": H,
                    "use_cache": False, **special},
        "use_cache": False,
    }
    generation = {**special, "max_length": 32}
    processor = {
        "image_processor_type": "ViTImageProcessor", "processor_class": "TrOCRProcessor",
        "do_resize": True, "size": {"height": 32, "width": 32}, "resample": 2,
        "do_rescale": True, "rescale_factor": 1 / 255, "do_normalize": True,
        "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
    }
    tokenizer_config = {
        "tokenizer_class": "PreTrainedTokenizerFast", "processor_class": "TrOCRProcessor",
        "bos_token": "<s>", "eos_token": "</s>", "pad_token": "<pad>", "unk_token": "<unk>",
        "model_max_length": MAXPOS, "clean_up_tokenization_spaces": False,
    }
    special_map = {"bos_token": "<s>", "eos_token": "</s>", "pad_token": "<pad>", "unk_token": "<unk>"}
    for name, data in (("config.json", config), ("generation_config.json", generation),
                       ("preprocessor_config.json", processor), ("tokenizer_config.json", tokenizer_config),
                       ("special_tokens_map.json", special_map)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
    from tokenizers import Tokenizer, AddedToken
    from tokenizers.models import WordLevel
    from tokenizers.pre_tokenizers import WhitespaceSplit
    tok = Tokenizer(WordLevel(vocab, unk_token="<unk>"))
    tok.pre_tokenizer = WhitespaceSplit()
    tok.add_special_tokens([AddedToken(t, special=True) for t in ("<s>", "<pad>", "</s>", "<unk>")])
    tok.save(os.path.join(folder, "tokenizer.json"))


# ---- torch stand-ins ----------------------------------------------------------------------------

def make_layout(path):
    """doclayout_yolo's YOLOv10(path): torch.load of {"model": YOLOv10DetectionModel, ...}; the model's
    layers run in order (BaseModel._predict_once: each layer's f, i; the model's save list), and the
    YOLOv10 predictor takes an output of shape [N, K, 6] (x1, y1, x2, y2, score, class) as final.
    Here: pool, flatten, a linear layer with zero weights whose bias is the one box."""
    import torch
    from torch import nn
    from doclayout_yolo.nn.tasks import YOLOv10DetectionModel
    model = YOLOv10DetectionModel.__new__(YOLOv10DetectionModel)
    nn.Module.__init__(model)
    linear = nn.Linear(3, 6)
    with torch.no_grad():
        linear.weight.zero_()
        linear.bias.copy_(torch.tensor([*LAYOUT_TABLE_BOX, 0.95, float(LAYOUT_CLASS)]))
    layers = [nn.AdaptiveAvgPool2d(1), nn.Flatten(), linear, nn.Unflatten(1, (1, 6))]
    for i, m in enumerate(layers):
        m.f, m.i, m.type, m.np = -1, i, type(m).__name__, sum(p.numel() for p in m.parameters())
    model.model = nn.Sequential(*layers)
    model.save = []
    model.stride = torch.tensor([32.0])
    model.names = dict(LAYOUT_NAMES)
    model.yaml = {"nc": len(LAYOUT_NAMES), "head": [[-1, 1, "v10Detect", []]]}
    model.args = {"task": "detect", "imgsz": 1024}
    model.inplace = True
    model.end2end = True
    os.makedirs(os.path.dirname(path), exist_ok=True)
    torch.save({"model": model, "train_args": {"task": "detect", "imgsz": 1024}, "date": None,
                "version": "standin", "epoch": -1}, path)


def make_table(folder):
    """transformers' AutoModelForObjectDetection.from_pretrained(folder): config.json and
    model.safetensors of a tiny YOLOS. Its encoder layers add nothing (zero output projections), so
    each detection token reaches the heads as it is; after the final layer norm a one-hot token k is
    sqrt(7) at k (hidden size 8), and the heads' last layers map it to TABLE_OBJECTS[k]."""
    import torch
    from transformers import YolosConfig, YolosForObjectDetection
    hidden = TABLE_TOKENS
    config = YolosConfig(
        hidden_size=hidden, num_hidden_layers=1, num_attention_heads=1, intermediate_size=hidden,
        image_size=[64, 64], patch_size=16, num_detection_tokens=TABLE_TOKENS,
        use_mid_position_embeddings=False, auxiliary_loss=False,
        id2label={i: n for i, n in enumerate(TABLE_LABELS)}, label2id={n: i for i, n in enumerate(TABLE_LABELS)})
    torch.manual_seed(0)
    model = YolosForObjectDetection(config).eval()
    scale = math.sqrt(hidden - 1)  # layer norm of a one-hot vector of this size, at the hot place
    n_classes = len(TABLE_LABELS) + 1
    cls_target = torch.zeros(TABLE_TOKENS, n_classes)
    box_target = torch.zeros(TABLE_TOKENS, 4)
    for k in range(TABLE_TOKENS):
        if k < len(TABLE_OBJECTS):
            label, *box = TABLE_OBJECTS[k]
            cls_target[k, label] = 12.0
            box_target[k] = torch.logit(torch.tensor(box, dtype=torch.float32))
        else:
            cls_target[k, n_classes - 1] = 12.0
    with torch.no_grad():
        for p in model.parameters():
            p.zero_()
        emb = model.vit.embeddings
        emb.detection_tokens.copy_(torch.eye(TABLE_TOKENS, hidden).unsqueeze(0))
        model.vit.layernorm.weight.fill_(1.0)
        for layer in model.vit.encoder.layer:
            layer.layernorm_before.weight.fill_(1.0)
            layer.layernorm_after.weight.fill_(1.0)
        for head, target in ((model.class_labels_classifier, cls_target), (model.bbox_predictor, box_target)):
            head.layers[0].weight.copy_(torch.eye(hidden))
            head.layers[1].weight.copy_(torch.eye(hidden))
            head.layers[2].weight.copy_(target.t() / scale)
    model.save_pretrained(folder, safe_serialization=True)
    return model


# ---- the set --------------------------------------------------------------------------------------

def build(final):
    started = time.monotonic()
    parent = os.path.dirname(final)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".building-", dir=parent)
    models = os.path.join(work, "models")
    d = {m["part"]: os.path.join(models, m["dir"]) for m in MODELS}
    make_layout(os.path.join(d["layout"], "doclayout_yolo_docstructbench_imgsz1024.pt"))
    make_text_recognizer(os.path.join(d["text recognition"],
                                      "cnocr-v2.3-densenet_lite_136-gru-epoch=004-ft-model.onnx"))
    make_text_detector(os.path.join(d["text detection"], "PP-OCRv6_det_small.onnx"))
    make_formula_detector(os.path.join(d["formula detection"], "mfd-v20240618.onnx"))
    make_formula_recognizer(d["formula recognition"])
    make_table(d["table"])

    repos = {}
    for m in MODELS:
        folder = os.path.join(models, m["dir"])
        files = sorted(os.path.relpath(os.path.join(dp, f), folder).replace(os.sep, "/")
                       for dp, _, fs in os.walk(folder) for f in fs)
        if m.get("zip"):
            zpath = os.path.join(work, "hub", m["repo"], m["zip"])
            os.makedirs(os.path.dirname(zpath), exist_ok=True)
            base = m["dir"].rsplit("/", 1)[1]
            with zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED) as zf:
                for rel in files:
                    zf.write(os.path.join(folder, rel), f"{base}/{rel}")
            entries = [{"path": m["zip"], "from": os.path.join(final, "hub", m["repo"], m["zip"])}]
        else:
            entries = [{"path": rel, "from": os.path.join(final, "models", m["dir"], rel)} for rel in files]
        repos[m["repo"]] = {"files": entries}
    with open(os.path.join(work, "content.json"), "w", encoding="utf-8") as f:
        json.dump({"repos": repos}, f, indent=1)
    answers = {
        "text_word": TEXT_WORD, "formula_latex": FORMULA_LATEX, "mfd_box_fraction": MFD_BOX,
        "mfd_type": MFD_NAMES[MFD_CLASS], "layout_box_1024": LAYOUT_TABLE_BOX,
        "layout_type": LAYOUT_NAMES[LAYOUT_CLASS], "table_objects": TABLE_OBJECTS, "table_labels": TABLE_LABELS,
        "models": MODELS,
    }
    with open(os.path.join(work, "answers.json"), "w", encoding="utf-8") as f:
        json.dump(answers, f, indent=1)
    with open(os.path.join(work, "complete"), "w", encoding="utf-8") as f:
        f.write(f"{time.monotonic() - started:.1f} s\n")
    if os.path.exists(os.path.join(final, "complete")):  # another run finished first
        shutil.rmtree(work)
        return
    if os.path.isdir(final):  # an incomplete folder left by a run cut short
        shutil.rmtree(final)
    os.rename(work, final)


def _sealed():
    import socket
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_standins.py OUT\n")
        return 2
    if not _sealed():
        # doclayout_yolo and ultralytics probe public DNS servers when imported: loopback only.
        sealer = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sealed.sh")
        os.execv(sealer, [sealer, sys.executable, os.path.abspath(__file__), *argv[1:]])
    final = os.path.join(os.path.abspath(argv[1]), source_key())
    if not os.path.exists(os.path.join(final, "complete")):
        build(final)
    print(final)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
