#pragma once
// EditTree: pending edits (inserts and deletes at paths) over one policy value, without copying it.
// Only the nodes along edited paths are materialised; rendering shares every untouched element, pair
// and member with the input. Used by json.patch; one tree belongs to one call.
#include <map>
#include <memory>
#include <vector>

#include "internal/core/result.h"
#include "pexo/ast/term.h"

namespace pexo::topdown::builtins {

class EditTree {
 public:
  // A node over `value`; a null term gives a deleted node.
  explicit EditTree(ast::TermPtr value);
  ~EditTree();
  EditTree(const EditTree&) = delete;
  EditTree& operator=(const EditTree&) = delete;

  // Inserts `value` under `key` of this node (object key, set member, array position or "-").
  [[nodiscard]] ostrel::Result<EditTree*> Insert(const ast::TermPtr& key, const ast::TermPtr& value);
  // Deletes `key` of this node; the detached sub-tree for a composite child, else nullptr.
  [[nodiscard]] ostrel::Result<std::unique_ptr<EditTree>> Delete(const ast::TermPtr& key);
  // The node at the path, materialising the nodes on the way.
  [[nodiscard]] ostrel::Result<EditTree*> Unfold(std::span<const ast::TermPtr> path);
  // The edited value, or nullptr for a deleted node.
  [[nodiscard]] ostrel::Result<ast::TermPtr> Render() const;

  // An empty path replaces (or revives) this node.
  [[nodiscard]] ostrel::Result<EditTree*> InsertAtPath(std::span<const ast::TermPtr> path, const ast::TermPtr& value);
  // An empty path deletes this node itself.
  [[nodiscard]] ostrel::Status DeleteAtPath(std::span<const ast::TermPtr> path);
  [[nodiscard]] ostrel::Result<ast::TermPtr> RenderAtPath(std::span<const ast::TermPtr> path);

 private:
  struct Less {
    bool operator()(const ast::TermPtr& a, const ast::TermPtr& b) const;
  };
  // One touched key of an object or set: its scalar value or child node, or neither when deleted.
  struct Slot {
    ast::TermPtr scalar;
    std::unique_ptr<EditTree> child;
    bool composite = false;  // whether the value (also a deleted one) was composite
    bool deleted() const { return !scalar && !child; }
  };
  // One position of an edited array: a base element (by index) or an edited value.
  struct Pos {
    size_t base = 0;
    bool edited = false;
    ast::TermPtr scalar;
    std::unique_ptr<EditTree> child;
  };

  void Reset(ast::TermPtr value);
  void MaterialiseArray();
  size_t ArrayLen() const;
  ostrel::Result<int64_t> ToIndex(const ast::Term& seg) const;
  void Collapse();
  // Stores `value` into a slot, as a child node when composite; the node prepared for it.
  EditTree* Fill(ast::TermPtr& scalar, std::unique_ptr<EditTree>& child, const ast::TermPtr& value,
                 std::unique_ptr<EditTree>& detached);

  ast::TermPtr value_;
  std::map<ast::TermPtr, Slot, Less> slots_;  // objects and sets
  bool arrayEdited_ = false;
  std::vector<Pos> positions_;  // arrays, once edited
  // Nodes prepared over scalar values handed out by Insert and Unfold (kept until the tree ends).
  std::vector<std::unique_ptr<EditTree>> detached_;
};

}  // namespace pexo::topdown::builtins
