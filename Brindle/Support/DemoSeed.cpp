/*
 * Holds canned questions and answers and writes one of them into the conversation store as a new
 * conversation. The insert methods pair a question with an optional answer and hand both to seed,
 * which creates the conversation, appends its messages, persists the store and returns the new
 * conversation's ID. seedFromLaunchArguments sits on top and picks an insert method from a
 * command-line flag. The texts mix maths, code fences, HTML pages, indented blocks and logic
 * symbols, so each conversation puts different formatting in front of the message view.
 */
#include "Support/DemoSeed.h"

#include <algorithm>
#include <functional>

namespace brindle {

namespace {

const char* const gradientQuestion = "Explain how gradient descent works, with the key math.";
const char* const gradientThinking =
    "Start with the intuition of walking downhill in fog, then give the update rule. After that, explain the "
    "learning-rate trade-off and finish with a small code sketch.";
// A raw literal is needed because the TeX is full of backslashes: in an ordinary string, \theta
// would begin with a tab and \nabla with a line break. The text may hold quotes and parentheses,
// but not a closing parenthesis directly followed by a double quote, which would end it early.
const char* const gradientAnswer = R"(Imagine standing on a foggy hillside: you can't see the valley, but you can feel which way the ground slopes under your feet, so you take a small step downhill and repeat. Gradient descent does the same with model parameters $\theta$ and a loss $L(\theta)$.

```math
\theta_{t+1} = \theta_t - \eta \nabla L(\theta_t)
```

- **Gradient** $\nabla L$ points uphill, so we step against it.
- **Learning rate** $\eta$ sets the step size: too large overshoots, too small crawls.

## In code

```python
for step in range(steps):
    grad = compute_gradient(theta)
    theta = theta - lr * grad
```

In one line: \boxed{\theta \leftarrow \theta - \eta \nabla L(\theta)})";

const char* const moeQuestion = "Does a larger expert cache make the SSD model smarter?";
// The \n sequences here are real line breaks, since this is an ordinary literal. The reasoning
// therefore has three lines, whereas the gradient one is a single paragraph joined from two
// literals.
const char* const moeThinking =
    "The cache only decides where expert weights come from.\nRouting picks the same experts either way, so the "
    "answer is identical.\nMore slots mean fewer SSD reads, which is speed.";
const char* const moeAnswer = R"(**No.** The expert cache changes how fast the model runs, not what it says.

- **Expert cache**: 8, 16, 24 or 32 routed-expert slots per layer kept in RAM; more slots mean fewer reads from the SSD.
- **Routing**: the same top eight experts run for every token whatever the cache size, so the output is the same.
- **Context**: 4K, 8K, 16K or 32K of history, with its FP16 key-value memory, decides how much the model remembers.

More slots buy speed, not quality.)";

const char* const gridQuestion = "Build a small interactive grid.";
// The page tests itself. The paragraph starts as "Checking…" and keeps that text if the script
// doesn't run. The script then reads the computed style: with the CSS applied, gridTemplateColumns
// resolves to three widths such as "44px 44px 44px", which split into 3. Together with display
// "grid" and nine buttons, that gives "HTML CSS JS ready", and otherwise "Preview regression".
// Changing the column count or the loop bound means changing the check too.
const char* const gridAnswer = R"(```html
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Artifact Preview Regression</title>
<style>
  body { font-family: sans-serif; display: flex; flex-direction: column; align-items: center; gap: 12px; padding: 24px; }
  #grid { display: grid; grid-template-columns: repeat(3, 44px); gap: 6px; }
  #grid button { width: 44px; height: 44px; font-size: 20px; border-radius: 8px; border: 1px solid #ccc; background: #fafafa; cursor: pointer; }
  #preview-health { font-size: 14px; color: #3e9979; }
</style>
</head>
<body>
  <div id="grid"></div>
  <p id="preview-health">Checking…</p>
<script>
  const grid = document.getElementById('grid');
  for (let i = 0; i < 9; i++) {
    const cell = document.createElement('button');
    cell.addEventListener('click', () => { cell.textContent = 'X'; });
    grid.appendChild(cell);
  }
  const style = getComputedStyle(grid);
  const columns = style.gridTemplateColumns.split(' ').length;
  const ok = style.display === 'grid' && columns === 3 && grid.children.length === 9;
  document.getElementById('preview-health').textContent = ok ? 'HTML CSS JS ready' : 'Preview regression';
</script>
</body>
</html>
```)";

const char* const tttQuestion = "build a tic tac toe multi player";
// Unlike the grid page, this one has no script: the finished board is plain markup, with X on the
// diagonal. Prose stands before and after the fence, so the HTML block has to be found in the
// middle of a message.
const char* const tttAnswer = R"(Here is a finished two-player game board, drawn as a static page.

```html
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tic Tac Toe</title>
<style>
  body { background: #16161a; color: #f2f2f2; font-family: sans-serif; display: flex; flex-direction: column; align-items: center; padding: 32px; }
  .board { display: grid; grid-template-columns: repeat(3, 92px); gap: 10px; }
  .cell { width: 92px; height: 92px; border-radius: 18px; border: none; background: #2a2a30; color: #f2f2f2; font-size: 42px; font-weight: 700; }
  .x { color: #4fb892; }
  .o { color: #f7a55c; }
</style>
</head>
<body>
  <h1>Player X wins! 🎉</h1>
  <div class="board">
    <button class="cell x">X</button><button class="cell o">O</button><button class="cell o">O</button>
    <button class="cell o">O</button><button class="cell x">X</button><button class="cell"></button>
    <button class="cell x">X</button><button class="cell"></button><button class="cell x">X</button>
  </div>
</body>
</html>
```

## How it works

Players take turns placing X and O on the board. Three in a row, column or diagonal wins the game.)";

const char* const telescopingQuestion = "Explain this telescoping sum.";
// The four leading spaces matter: Markdown reads such lines as an indented code block. The first
// formula has no maths delimiters at all, while the last line mixes $ formulas with plain words.
// Reindenting this text would lose the case it covers.
const char* const telescopingAnswer = R"(Each term cancels most of its neighbour, so only the ends survive.

    \sum_{k=1}^{n} \left( \frac{1}{k} - \frac{1}{k+1} \right)

Writing out the first terms shows the cancellation:

    $1 - \frac{1}{2}$ + ... gives $1 - \frac{1}{n+1}$)";

const char* const logicQuestion =
    "Q1 — Logic: On an island, knights always tell the truth and knaves always lie. P, Q, R and S each make one "
    "statement. Who is a knight?";
// The logic symbols are plain Unicode characters rather than TeX, so they reach the message as
// multi-byte UTF-8 text, among a heading, a list and bold runs.
const char* const logicAnswer = R"(# Q1 — Logic

- P says "Q is a knave": P ⇔ ¬Q
- Q says "R or S is a knight": Q ⇔ (R ∨ S)
- R says "If P is a knight, so is S": R ⇔ (P → S)
- S says "P is a knave": S ⇔ ¬P

**Case P is a knight.** Then Q is a knave and S is a knave, so R ∨ S is false and R is a knave; but P → S is false, which makes R's statement false, consistent with R being a knave.

**Case P is a knave.** Then Q is a knight and S is a knight, and P → S is true, so R is a knight. Both cases hold together only with the first: P is the knight.)";

// Filled by position in the insert methods, so the field order is part of the contract: swapping
// the last two fields would still compile and exchange seconds with tokens per second. An empty {}
// leaves an optional unset. The text pointer isn't owned and points at the literals above, which
// live as long as the program.
struct SeedAnswer {
    const char* text;
    std::optional<std::string> modelID;
    std::optional<std::string> thinking;
    std::optional<double> thinkingSeconds;
    std::optional<double> tokensPerSecond;
};

// Without an answer the conversation ends on the user's question. With one, the assistant message
// follows it, carrying the model ID and whichever optional figures are set.
pellucor::Uuid seed(ConversationStore& store, const char* question, const std::optional<SeedAnswer>& answer) {
    auto conversation = store.createConversation();
    store.appendMessage("user", question, conversation);
    if (answer) {
        auto message = store.appendMessage("assistant", answer->text, conversation, answer->modelID);
        message->thinking = answer->thinking;
        message->thinkingSeconds = answer->thinkingSeconds;
        message->tokensPerSecond = answer->tokensPerSecond;
    }
    // Comes last because the thinking text and figures are assigned to the message after it was
    // appended. Persisting earlier would run before they are in place.
    store.persist();
    return conversation->id;
}

} // namespace

pellucor::Uuid DemoSeed::insert(ConversationStore& store, const std::string& modelID) {
    // The 4.8 seconds of thinking and 41.6 tokens per second are fixed display values, not
    // measurements, so repeated runs show the same figures.
    return seed(store, gradientQuestion, SeedAnswer{gradientAnswer, modelID, gradientThinking, 4.8, 41.6});
}

pellucor::Uuid DemoSeed::insertMoEPrompt(ConversationStore& store) { return seed(store, moeQuestion, std::nullopt); }

pellucor::Uuid DemoSeed::insertMoEAnswer(ConversationStore& store) {
    return seed(store, moeQuestion,
                SeedAnswer{moeAnswer, "streamed-moe/gemma-4-26b-a4b-it-qat-4bit", moeThinking, 7.8, 18.4});
}

pellucor::Uuid DemoSeed::insertArtifactPreview(ConversationStore& store) {
    return seed(store, gridQuestion, SeedAnswer{gridAnswer, "streamed-moe/gemma-4-26b-a4b-it-4bit", {}, {}, {}});
}

pellucor::Uuid DemoSeed::insertQuenbyHTMLPreview(ConversationStore& store, const std::string& modelID) {
    return seed(store, tttQuestion, SeedAnswer{tttAnswer, modelID, {}, {}, {}});
}

pellucor::Uuid DemoSeed::insertHTMLPrompt(ConversationStore& store, const std::string&) {
    return seed(store, tttQuestion, std::nullopt);
}

pellucor::Uuid DemoSeed::insertMarkdownRegression(ConversationStore& store) {
    return seed(store, telescopingQuestion,
                SeedAnswer{telescopingAnswer, "streamed-moe/qwen3.6-35b-a3b-4bit", {}, {}, {}});
}

pellucor::Uuid DemoSeed::insertQ1Logic(ConversationStore& store) {
    return seed(store, logicQuestion, SeedAnswer{logicAnswer, "quenby-ai/Quenby-1.5-35B-A3B", {}, {}, {}});
}

std::optional<pellucor::Uuid> DemoSeed::seedFromLaunchArguments(ConversationStore& store,
                                                                const std::vector<std::string>& arguments) {
    const std::string ssd = "streamed-moe/quenby-1.5-35b-a3b-4bit";
    // Building the table inserts nothing: each entry only holds a call to be made later. The
    // lambdas capture store and ssd by reference, which is sound because they are run, if at all,
    // before this function returns. The order sets priority: if both the answer and the prompt
    // flag of the expert-cache demo are given, the answer wins because it is listed first.
    const std::vector<std::pair<const char*, std::function<pellucor::Uuid()>>> flags{
        {"--seed-demo-ssd", [&] { return insert(store, ssd); }},
        {"--seed-html-prompt-ssd", [&] { return insertHTMLPrompt(store, ssd); }},
        {"--seed-html-preview-ssd", [&] { return insertQuenbyHTMLPreview(store, ssd); }},
        {"--seed-moe-demo-answer", [&] { return insertMoEAnswer(store); }},
        {"--seed-moe-demo-prompt", [&] { return insertMoEPrompt(store); }},
        {"--seed-q1-logic", [&] { return insertQ1Logic(store); }},
        {"--seed-markdown-regression", [&] { return insertMarkdownRegression(store); }},
        {"--seed-quenby-html-preview", [&] { return insertQuenbyHTMLPreview(store, "quenby-ai/Quenby-1.5-9B-MLX-4bit"); }},
        {"--seed-artifact-preview", [&] { return insertArtifactPreview(store); }},
        {"--seed-demo", [&] { return insert(store, "mlx-community/Qwen3.5-9B-4bit"); }},
    };
    // find compares each std::string with the flag's characters, not its pointer. Returning at the
    // first hit means one launch adds at most one conversation.
    for (auto& [flag, run] : flags)
        if (std::find(arguments.begin(), arguments.end(), flag) != arguments.end()) return run();
    return std::nullopt;
}

} // namespace brindle
